// The window module's bytes inside the executable. VELARIX_WINDOW_MODULE is the path of the
// stripped module, given by the build.
asm(".section .rodata\n"
    ".balign 64\n"
    ".global velarix_window_module_begin\n"
    "velarix_window_module_begin:\n"
    ".incbin \"" VELARIX_WINDOW_MODULE "\"\n"
    ".global velarix_window_module_end\n"
    "velarix_window_module_end:\n"
    ".byte 0\n"
    ".previous\n");
