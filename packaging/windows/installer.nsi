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
!define FOLDER_TAKEN "$INSTDIR already holds other files, which Vantrel would replace or remove with its own. Choose an empty folder, or the one Vantrel is installed in."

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

Page directory "" "" DirectoryLeave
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

; $0 = 1 when $INSTDIR may take Vantrel: missing, empty, or an earlier
; Vantrel's. Install and uninstall replace and remove frontend\,
; uninstall.exe and icon.ico there, which in a folder of someone else's
; would be theirs.
Function FolderIsFree
  Push $1
  Push $2
  StrCpy $0 1
  IfFileExists "$INSTDIR\vantrel.exe" done
  ClearErrors
  FindFirst $1 $2 "$INSTDIR\*"
  IfErrors done
  next:
    StrCmp $2 "" close
    StrCmp $2 "." more
    StrCmp $2 ".." more
    StrCpy $0 0
    Goto close
  more:
    FindNext $1 $2
    Goto next
  close:
    FindClose $1
  done:
  Pop $2
  Pop $1
FunctionEnd

; The folder page keeps the operator until the folder is one that may.
Function DirectoryLeave
  Call FolderIsFree
  StrCmp $0 1 +3
    MessageBox MB_ICONSTOP "${FOLDER_TAKEN}"
    Abort
FunctionEnd

Section "Vantrel"
  ; Silent installs skip the folder page (/D= chooses the folder).
  Call FolderIsFree
  StrCmp $0 1 free
    MessageBox MB_ICONSTOP "${FOLDER_TAKEN}" /SD IDOK
    Abort "${FOLDER_TAKEN}"
  free:
  ; A running vantrel.exe cannot be replaced (it has no window, and runs on
  ; with the browser closed): found out before anything is changed.
  ClearErrors
  Delete "$INSTDIR\vantrel.exe"
  IfErrors 0 replaceable
    MessageBox MB_ICONSTOP "Vantrel is running: press Quit on its page, then install again." /SD IDOK
    Abort "Vantrel is running."
  replaceable:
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
  ; First the one file a running Vantrel holds, so that nothing is removed,
  ; and the key stays, while it runs.
  ClearErrors
  Delete "$INSTDIR\vantrel.exe"
  IfErrors 0 removable
    MessageBox MB_ICONSTOP "Vantrel is running: press Quit on its page, then uninstall again." /SD IDOK
    Abort "Vantrel is running."
  removable:
  Delete "$SMPROGRAMS\Vantrel.lnk"
  RMDir /r "$INSTDIR\frontend"
  Delete "$INSTDIR\icon.ico"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: never what the operator put there.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
