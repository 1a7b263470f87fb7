; Vantrel's Windows installer: vantrel.exe with its page and icon under
; Program Files, a Start-menu shortcut, and an uninstaller that Windows lists
; under its installed apps. 64-bit only, as vantrel.exe is. Silent with /S.
;
;   cmake --install build-windows --prefix files --strip
;   makensis -DVERSION=0.9.0 -DSOURCE=files/lib/vantrel -DOUTFILE=Vantrel-0.9.0-setup.exe
;     packaging/windows/installer.nsi
; SOURCE holds vantrel.exe, frontend\ and icon.ico side by side.

!ifndef VERSION | SOURCE | OUTFILE
  !error "VERSION, SOURCE and OUTFILE are required (-DNAME=VALUE)"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantrel"

Name "Vantrel ${VERSION}"
OutFile "${OUTFILE}"
Icon "${SOURCE}/icon.ico"
UninstallIcon "${SOURCE}/icon.ico"
; Program Files and HKLM: for every user of the computer.
RequestExecutionLevel admin
InstallDir "$PROGRAMFILES64\Vantrel"
; A second install goes where the first one went.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Vantrel"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Vantrel ${VERSION} setup"
VIAddVersionKey "LegalCopyright" "the Vantrel developers"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; The 64-bit registry, not its 32-bit view, whatever the installer's own
; bitness: Windows' list of apps reads the key there.
Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Vantrel"
  SetOutPath "$INSTDIR"
  File "${SOURCE}/vantrel.exe"
  File "${SOURCE}/icon.ico"
  ; The page as this version has it, none of an older one's files.
  RMDir /r "$INSTDIR\frontend"
  File /r "${SOURCE}/frontend"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Vantrel.lnk" "$INSTDIR\vantrel.exe" "" "$INSTDIR\icon.ico" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Vantrel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "the Vantrel developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\icon.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\Vantrel.lnk"
  RMDir /r "$INSTDIR\frontend"
  Delete "$INSTDIR\vantrel.exe"
  Delete "$INSTDIR\icon.ico"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: never what the operator put there.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
