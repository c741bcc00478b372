; The Windows installer: a per-user install that needs no administrator rights.
;   makensis -DVERSION=1.0.0 -DBUILD=<folder of the two .exe> -DDOCS=<docs folder> -DOUT=<setup.exe> installer.nsi
; Silent use (scripts, tests): setup.exe /S [/AUTOSTART=1]; uninstall: Uninstall.exe /S.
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

!define PRODUCT "Velarix"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VelarixConnector"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "VelarixConnector"

Name "Conector ${PRODUCT} ${VERSION}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the first install went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Conector ${PRODUCT} ${VERSION}"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\velarix-connector.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Iniciar el conector ahora"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Spanish"

Section "Conector ${PRODUCT}" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${BUILD}\velarix-connector.exe"
  ; The console program, for terminals and scripts.
  File "${BUILD}\velarix-connector-console.exe"
  File "${DOCS}\..\README.md"
  ; The documents with their pictures and the effect gallery, so every link in them works.
  SetOutPath "$INSTDIR\docs"
  File /r "${DOCS}\*.*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Conector ${PRODUCT}.lnk" "$INSTDIR\velarix-connector.exe"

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
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; Unticked by default; /AUTOSTART=1 ticks it in a silent install.
Section /o "Iniciar al iniciar sesion" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\velarix-connector.exe"'
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "El conector, su acceso en el menu Inicio y la documentacion."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecAutostart} "Inicia el conector con su ventana cada vez que este usuario inicia sesion."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/AUTOSTART=" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 == "1"
    SectionSetFlags ${SecAutostart} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

; An upgrade that leaves "start at login" unticked removes an earlier choice.
Function .onInstSuccess
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$SMPROGRAMS\${PRODUCT}\Conector ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$INSTDIR\velarix-connector.exe"
  Delete "$INSTDIR\velarix-connector-console.exe"
  ; A copy run from here beside its own settings (not the installed way) keeps them.
  Delete "$INSTDIR\velarix-connector.exe.lock"
  RMDir /r "$INSTDIR\docs"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
