' A whole session late-bound, as a script runs it:
'   cscript session.vbs <name prefix> <address>
' scans, opens the first listed name that starts with the prefix, writes a
' block from an array and reads it back, writes and reads a word, a
' half-word and a byte, starts code, closes, and shows the codes of a
' misaligned address and of the stale handle. One line per step.
Option Explicit
Dim o, devices, i, name, h, e, address, block, back, differ, v

Set o = CreateObject("KORVO_DLL.KORVODLL")
o.QN37Boot_Scan devices
For i = 0 To UBound(devices)
  WScript.Echo "DEV " & devices(i)
  If IsEmpty(name) And InStr(devices(i), WScript.Arguments(0)) = 1 Then name = devices(i)
Next
address = CLng(WScript.Arguments(1))

o.QN37Boot_Open name, h
WScript.Echo "OPEN " & TypeName(h) & " " & (h <> 0)

ReDim block(299)
For i = 0 To 299
  block(i) = (i * 7 + 3) Mod 256
Next
o.QN37Boot_Write_Data h, address, block, 300, e
WScript.Echo "WRITE_DATA " & e
o.QN37Boot_Read_Data h, address, back, 300, e
WScript.Echo "READ_DATA " & e & " " & TypeName(back) & " " & UBound(back) & " " & TypeName(back(0))
differ = 0
For i = 0 To 299
  If back(i) <> block(i) Then differ = differ + 1
Next
WScript.Echo "DIFFER " & differ

o.QN37Boot_Write_Int h, &H12345678, address + 512, e
WScript.Echo "WRITE_INT " & e
o.QN37Boot_Read_Int h, v, address + 512, e
WScript.Echo "READ_INT " & e & " " & TypeName(v) & " " & Hex(v)
o.QN37Boot_Write_Short h, -2, address + 516, e
WScript.Echo "WRITE_SHORT " & e
o.QN37Boot_Read_Short h, v, address + 516, e
WScript.Echo "READ_SHORT " & e & " " & TypeName(v) & " " & v
o.QN37Boot_Write_Byte h, 200, address + 519, e
WScript.Echo "WRITE_BYTE " & e
o.QN37Boot_Read_Byte h, v, address + 519, e
WScript.Echo "READ_BYTE " & e & " " & TypeName(v) & " " & v
o.QN37Boot_Read_Int h, v, address + 2, e
WScript.Echo "MISALIGNED " & e

o.QN37Boot_Go h, address, e
WScript.Echo "GO " & e
o.QN37Boot_Close h
o.QN37Boot_Read_Int h, v, address, e
WScript.Echo "STALE " & e
