#!/bin/bash
# Checks the built probe library for Windows: file name, PE32 format, the
# exported names (exactly the probe library's 41, undecorated) and that it
# imports system DLLs only.
# Usage: check_windows_dll.sh OBJDUMP DLL
set -u
objdump=$1
dll=$2
fail=0
say() { echo "FAIL: $*"; fail=1; }

[ "$(basename "$dll")" = "JLinkARM.dll" ] || say "file name is $(basename "$dll"), not JLinkARM.dll"
dump=$("$objdump" -p "$dll") || { echo "FAIL: objdump cannot read $dll"; exit 1; }

grep -q 'file format pei-i386' <<<"$dump" || say "not a PE32 i386 image"
grep -A12 '^Characteristics' <<<"$dump" | grep -qx $'\tDLL' || say "image is not marked as a DLL"

expected="JLINKARM_CP15_IsPresent JLINKARM_CP15_ReadEx JLINKARM_CP15_ReadReg JLINKARM_CP15_WriteEx
JLINKARM_CP15_WriteReg JLINKARM_ClrBP JLINKARM_ClrBPEx JLINKARM_Close JLINKARM_EMU_GetList
JLINKARM_EMU_SelectByUSBSN JLINKARM_ExecCommand JLINKARM_GetDeviceFamily JLINKARM_GetId
JLINKARM_GetSpeed JLINKARM_Go JLINKARM_Halt JLINKARM_IsHalted JLINKARM_Open JLINKARM_ReadDCC
JLINKARM_ReadDCCFast JLINKARM_ReadMem JLINKARM_ReadMemU16 JLINKARM_ReadMemU32 JLINKARM_ReadMemU8
JLINKARM_ReadReg JLINKARM_Reset JLINKARM_ResetPullsRESET JLINKARM_SelectDeviceFamily JLINKARM_SetBP
JLINKARM_SetBPEx JLINKARM_SetResetDelay JLINKARM_SetSpeed JLINKARM_TIF_Select JLINKARM_WaitDCCRead
JLINKARM_WriteDCC JLINKARM_WriteDCCFast JLINKARM_WriteMem JLINKARM_WriteReg JLINKARM_WriteU16
JLINKARM_WriteU32 JLINKARM_WriteU8"
expected=$(tr ' ' '\n' <<<"$expected" | grep . | LC_ALL=C sort)
[ "$(wc -l <<<"$expected")" -eq 41 ] || say "expected list does not hold 41 names"

# The export name table: lines "[ n] name" between its heading and the next blank line.
exported=$(awk '/\[Ordinal\/Name Pointer\] Table/{t=1; next} t && /^$/{t=0} t' <<<"$dump" \
           | sed -E 's/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]+//' | LC_ALL=C sort)
if [ "$exported" != "$expected" ]; then
  say "exported names differ from the expected 41:"
  diff <(echo "$expected") <(echo "$exported")
fi
grep -q 'Name .*JLinkARM.dll' <<<"$dump" || say "export directory does not name JLinkARM.dll"

imports=$(sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' <<<"$dump")
[ -n "$imports" ] || say "no import table found"
for dll_name in $imports; do
  case "${dll_name,,}" in
    kernel32.dll|msvcrt.dll|user32.dll|advapi32.dll|ntdll.dll|ws2_32.dll|api-ms-win-*) ;;
    *) say "imports non-system DLL $dll_name" ;;
  esac
done

[ $fail -eq 0 ] && echo "OK: $dll: PE32 DLL exporting the 41 names, imports: $(echo $imports)"
exit $fail
