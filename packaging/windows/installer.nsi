; The Windows installer: a per-user install that needs no administrator rights.
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.0 -DBUILD=<folder of the two .exe> -DDOCS=<rendered
;            documentation> -DICON=<.ico> -DWIZARD=<164x314 .bmp> -DOUT=<setup.exe> installer.nsi
; (scripts/package-windows.sh renders the documentation and runs it so.)
; Silent use (scripts, tests): setup.exe /S [/AUTOSTART=0|1] [/DESKTOP=0|1]; uninstall:
; Uninstall.exe /S. A first install starts the connector at login and makes no desktop shortcut;
; an upgrade keeps the earlier choices; each option overrides its choice.
; The settings (%APPDATA%\Velarix) and the log (%LOCALAPPDATA%\Velarix) are the user's: neither
; an upgrade nor the uninstaller touches them.

; A 64-bit installer for a 64-bit program (and Wine without its 32-bit half runs it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh
!include WinMessages.nsh

!define PRODUCT "Velarix"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VelarixConnector"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "VelarixConnector"
!define SHORTCUT "Conector ${PRODUCT}.lnk"
!define DOCS_SHORTCUT "Documentación.lnk"
; The status window's class (src/ui_win32/status_window.cpp): every copy with a window has one.
; It must take a WM_CLOSE as a close without a question: nobody answers one during an uninstall.
!define WINDOW_CLASS "VelarixStatusWindow"
; The connector closes within about a second; under a loaded PC or Wine it may take longer.
!define CLOSE_WAIT_MS 5000

Name "Conector ${PRODUCT} ${VERSION}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the first install went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Conector ${PRODUCT} ${VERSION}"
; What the uninstaller did shows as it goes: a connector closed, what stays and where.
ShowUninstDetails show
!define MUI_UNFINISHPAGE_NOAUTOCLOSE

Var closed_windows  ; copies with a window that the installer closed, to start one again

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WIZARD}"
!define MUI_COMPONENTSPAGE_SMALLDESC
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\velarix-connector.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Iniciar el conector ahora"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.html"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Abrir la documentación"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_FINISH
!define MUI_UNCONFIRMPAGE_TEXT_TOP "Se desinstalará el Conector ${PRODUCT} de esta carpeta; si está en marcha, se cerrará antes. La configuración ($APPDATA\${PRODUCT}) y el registro ($LOCALAPPDATA\${PRODUCT}) se conservan."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "Desinstalación completada"
!define MUI_FINISHPAGE_TEXT "El Conector ${PRODUCT} se ha desinstalado.$\r$\n$\r$\nSe conservan la configuración, en $APPDATA\${PRODUCT}, y el registro, en $LOCALAPPDATA\${PRODUCT}: una nueva instalación los usará. Si ya no los necesita, puede borrar esas dos carpetas.$\r$\n$\r$\nPulse Terminar para cerrar este asistente."
!insertmacro MUI_UNPAGE_FINISH
!insertmacro MUI_LANGUAGE "Spanish"

; ---- Ending the copies that run from the install folder, before their files are replaced or
; removed. A copy with a window is asked as its close button asks (WM_CLOSE), so it says goodbye
; to the server and ends within its own bound. Whatever still runs from the folder after that
; (a copy that did not close in time, one started --headless, the console program, which has no
; window to ask and whose console a GUI program cannot reach) is ended with TerminateProcess:
; the server then sees the session drop instead of a goodbye.

; 1 in $9 when the process behind handle ${handle} runs an executable of the install folder;
; its path in $8.
!macro IS_INSTALLED_COPY handle
  StrCpy $9 0
  System::Call "kernel32::QueryFullProcessImageNameW(p ${handle}, i 0, w .r8, *i ${NSIS_MAX_STRLEN}) i .r7"
  ${If} $7 != 0
    ${If} $8 == "$INSTDIR\velarix-connector.exe"
    ${OrIf} $8 == "$INSTDIR\velarix-connector-console.exe"
      StrCpy $9 1
    ${EndIf}
  ${EndIf}
!macroend

!ifndef SYNCHRONIZE
  !define SYNCHRONIZE 0x00100000
!endif
!ifndef PROCESS_TERMINATE
  !define PROCESS_TERMINATE 0x0001
!endif
!ifndef PROCESS_QUERY_LIMITED_INFORMATION
  !define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
!endif
!define MAX_WAIT_HANDLES 64

!macro END_RUNNING_COPIES un
Function ${un}EndRunningCopies
  StrCpy $closed_windows 0
  ; Every top-level status window of this desktop, one after the other.
  System::Alloc 512  ; ${MAX_WAIT_HANDLES} handles
  Pop $R0
  StrCpy $0 0
  ${Do}
    FindWindow $0 "${WINDOW_CLASS}" "" "" $0
    ${If} $0 == 0
      ${ExitDo}
    ${EndIf}
    System::Call "user32::GetWindowThreadProcessId(p r0, *i .r1)"
    IntOp $2 ${SYNCHRONIZE} | ${PROCESS_QUERY_LIMITED_INFORMATION}
    System::Call "kernel32::OpenProcess(i r2, i 0, i r1) p .r2"
    ${If} $2 == 0
      ${Continue}
    ${EndIf}
    !insertmacro IS_INSTALLED_COPY $2
    ${If} $9 == 1
    ${AndIf} $closed_windows < ${MAX_WAIT_HANDLES}
      DetailPrint "Cerrando el conector en marcha (proceso $1)…"
      System::Call "user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0)"
      IntOp $3 $closed_windows * 8
      IntPtrOp $3 $R0 + $3
      System::Call "*$3(p r2)"
      IntOp $closed_windows $closed_windows + 1
    ${Else}
      System::Call "kernel32::CloseHandle(p r2)"
    ${EndIf}
  ${Loop}
  ${If} $closed_windows > 0
    System::Call "kernel32::WaitForMultipleObjects(i $closed_windows, p R0, i 1, i ${CLOSE_WAIT_MS}) i .r0"
    StrCpy $1 0
    ${Do}
      ${If} $1 >= $closed_windows
        ${ExitDo}
      ${EndIf}
      IntOp $3 $1 * 8
      IntPtrOp $3 $R0 + $3
      System::Call "*$3(p .r2)"
      System::Call "kernel32::CloseHandle(p r2)"
      IntOp $1 $1 + 1
    ${Loop}
  ${EndIf}
  System::Free $R0

  ; Whatever still runs from the folder.
  System::Alloc 16384
  Pop $R0
  System::Call "kernel32::K32EnumProcesses(p R0, i 16384, *i .r1) i .r0"
  ${If} $0 != 0
    IntOp $1 $1 / 4
    StrCpy $4 0
    ${Do}
      ${If} $4 >= $1
        ${ExitDo}
      ${EndIf}
      IntOp $3 $4 * 4
      IntPtrOp $3 $R0 + $3
      System::Call "*$3(i .r5)"
      IntOp $2 ${SYNCHRONIZE} | ${PROCESS_QUERY_LIMITED_INFORMATION}
      IntOp $2 $2 | ${PROCESS_TERMINATE}
      System::Call "kernel32::OpenProcess(i r2, i 0, i r5) p .r2"
      ${If} $2 != 0
        !insertmacro IS_INSTALLED_COPY $2
        ${If} $9 == 1
          DetailPrint "Terminando $8 (proceso $5)…"
          System::Call "kernel32::TerminateProcess(p r2, i 1)"
          System::Call "kernel32::WaitForSingleObject(p r2, i ${CLOSE_WAIT_MS})"
        ${EndIf}
        System::Call "kernel32::CloseHandle(p r2)"
      ${EndIf}
      IntOp $4 $4 + 1
    ${Loop}
  ${EndIf}
  System::Free $R0
FunctionEnd
!macroend
!insertmacro END_RUNNING_COPIES ""
!insertmacro END_RUNNING_COPIES "un."

Section "Conector ${PRODUCT}" SecMain
  SectionIn RO
  ; A running copy holds its executable: an upgrade could not replace it.
  Call EndRunningCopies
  SetOutPath "$INSTDIR"
  File "${BUILD}\velarix-connector.exe"
  ; The console program, for terminals and scripts.
  File "${BUILD}\velarix-connector-console.exe"
  ; The documents as HTML pages with their pictures, the effect gallery and the sample server,
  ; so every link in them works. Those of an earlier version go first, Markdown included.
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\README.html"
  RMDir /r "$INSTDIR\docs"
  File /r "${DOCS}\*.*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${SHORTCUT}" "$INSTDIR\velarix-connector.exe" "" "$INSTDIR\velarix-connector.exe" 0
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${DOCS_SHORTCUT}" "$INSTDIR\README.html"

  ; Listed among the installed apps, for this user only.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Conector ${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velarix-connector.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SetDetailsPrint none  ; GetSize would print its figures in English
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  SetDetailsPrint both
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; Ticked by default: a venue PC runs the connector whenever it is on.
Section "Abrir al iniciar sesión" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\velarix-connector.exe"'
SectionEnd

Section /o "Acceso directo en el escritorio" SecDesktop
  CreateShortcut "$DESKTOP\${SHORTCUT}" "$INSTDIR\velarix-connector.exe" "" "$INSTDIR\velarix-connector.exe" 0
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "El conector, su acceso en el menú Inicio y la documentación."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecAutostart} "Inicia el conector con su ventana cada vez que este usuario inicia sesión."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} "Un acceso directo al conector en el escritorio."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; /OPTION=1 ticks a choice, /OPTION=0 unticks it; anything else stops the installer, so that a
; script's typo does not pass for a choice.
!macro CHOICE_OPTION option section
  ClearErrors
  ${GetOptions} $0 "/${option}=" $1
  ${IfNot} ${Errors}
    ${If} $1 == "1"
      !insertmacro SelectSection ${section}
    ${ElseIf} $1 == "0"
      !insertmacro UnselectSection ${section}
    ${Else}
      MessageBox MB_OK|MB_ICONSTOP "Opción no válida: /${option}=$1 (se espera 0 o 1)." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
!macroend

Function .onInit
  ; An upgrade offers what the earlier install left: start at login or not, a desktop shortcut
  ; or not.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    ReadRegStr $1 HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${If} $1 == ""
      !insertmacro UnselectSection ${SecAutostart}
    ${EndIf}
    ${If} ${FileExists} "$DESKTOP\${SHORTCUT}"
      !insertmacro SelectSection ${SecDesktop}
    ${EndIf}
  ${EndIf}
  ${GetParameters} $0
  !insertmacro CHOICE_OPTION AUTOSTART ${SecAutostart}
  !insertmacro CHOICE_OPTION DESKTOP ${SecDesktop}
FunctionEnd

Function .onInstSuccess
  ; A choice unticked on an upgrade removes what the earlier install made.
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
  ${IfNot} ${SectionIsSelected} ${SecDesktop}
    Delete "$DESKTOP\${SHORTCUT}"
  ${EndIf}
  ; A silent upgrade that closed the connector starts the new one; the finish page offers it
  ; otherwise.
  ${If} ${Silent}
  ${AndIf} $closed_windows > 0
    Exec '"$INSTDIR\velarix-connector.exe"'
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.EndRunningCopies
  ; The programs go first: while one could not be removed, nothing else is, and the uninstaller
  ; says so instead of reporting success.
  Delete "$INSTDIR\velarix-connector.exe"
  Delete "$INSTDIR\velarix-connector-console.exe"
  ${If} ${FileExists} "$INSTDIR\velarix-connector.exe"
  ${OrIf} ${FileExists} "$INSTDIR\velarix-connector-console.exe"
    MessageBox MB_OK|MB_ICONSTOP "No se pudo borrar el conector de $INSTDIR: sigue en marcha. Ciérrelo y vuelva a desinstalar." /SD IDOK
    SetErrorLevel 2
    Abort "El conector sigue en marcha: no se ha desinstalado nada."
  ${EndIf}
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$SMPROGRAMS\${PRODUCT}\${SHORTCUT}"
  Delete "$SMPROGRAMS\${PRODUCT}\${DOCS_SHORTCUT}"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$DESKTOP\${SHORTCUT}"
  ; A copy run from here beside its own settings (not the installed way) keeps them.
  Delete "$INSTDIR\velarix-connector.exe.lock"
  ; Some 270 files, the effect gallery's pictures: one line for them, not one each.
  DetailPrint "Borrando la documentación…"
  SetDetailsPrint none
  RMDir /r "$INSTDIR\docs"
  SetDetailsPrint both
  Delete "$INSTDIR\README.html"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DetailPrint "Se conservan la configuración ($APPDATA\${PRODUCT}) y el registro ($LOCALAPPDATA\${PRODUCT})."
SectionEnd
