; Vantrel's Windows installer: vantrel.exe with its page and icon under
; Program Files, a Start-menu shortcut, and an uninstaller that Windows lists
; under its installed apps. 64-bit only, as vantrel.exe is. Silent with /S.
;
;   cmake --install build-windows --prefix files --strip
;   makensis -DVERSION=VERSION -DPRODUCT_VERSION=A.B.C.D -DSOURCE=files/lib/vantrel
;     -DOUTFILE=Vantrel-VERSION-setup.exe packaging/windows/installer.nsi
; SOURCE holds vantrel.exe, frontend\ and icon.ico side by side. VERSION is
; the version as the program prints it; PRODUCT_VERSION the four numbers
; from 0 to 65535 Windows keeps in a program's version resource
; (scripts/windows_installer_test.sh makes them of VERSION).

!ifndef VERSION | PRODUCT_VERSION | SOURCE | OUTFILE
  !error "VERSION, PRODUCT_VERSION, SOURCE and OUTFILE are required (-DNAME=VALUE)"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!include FileFunc.nsh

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

VIProductVersion "${PRODUCT_VERSION}"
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
  ; The size Windows' list of apps shows, in KiB.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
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
