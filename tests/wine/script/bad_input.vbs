' Arguments that a script gets wrong, on an open link:
'   cscript bad_input.vbs <name> <address> calls|none
' With "calls" every bad call is made and reported with its error number
' and what err_code holds afterwards; with "none" only the open, one read
' and the close, whose bytes on the link must be all that either run sends.
Option Explicit
On Error Resume Next
Dim o, devices, h, e, v, address

Sub Report(what)
  WScript.Echo what & " " & Hex(Err.Number) & " " & e
  Err.Clear
  e = "untouched"
End Sub

Set o = CreateObject("KORVO_DLL.KORVODLL")
o.QN37Boot_Scan devices
o.QN37Boot_Open WScript.Arguments(0), h
address = CLng(WScript.Arguments(1))
WScript.Echo "OPEN " & Hex(Err.Number) & " " & (h <> 0)
e = "untouched"

If WScript.Arguments(2) = "calls" Then
  o.QN37Boot_Write_Int "abc", 1, address, e : Report "handle-not-a-number"
  o.QN37Boot_Write_Data h, address, "abc", 3, e : Report "string-for-array"
  o.QN37Boot_Write_Data h, address, Array(1, 256, 3), 3, e : Report "value-above-255"
  o.QN37Boot_Write_Data h, address, Array(1, -1), 2, e : Report "negative-value"
  o.QN37Boot_Write_Data h, address, Array(1, "2"), 2, e : Report "string-in-array"
  o.QN37Boot_Write_Data h, address, Array(1.5), 1, e : Report "fraction-in-array"
  o.QN37Boot_Write_Data h, address, Array(), 4, e : Report "empty-array-with-size"
  o.QN37Boot_Write_Int h, , address, e : Report "missing-argument"
  o.QN37Boot_Write_Int h, 1, address : Report "too-few-arguments"
  o.QN37Boot_Go h, address, e, e : Report "too-many-arguments"
  o.QN37Boot_Write_Byte h, 300, address, e : Report "byte-above-255"
  o.QN37Boot_Open 5, v : Report "name-not-a-string"
  o.QN37Boot_Open String(300, "C"), v : Report "name-too-long"
  o.QN37Boot_Read_Int h, 5, address, e : Report "out-value-by-value"
  o.QN37Boot_Read_Data h, address, Array(0, 0), 2, e : Report "block-out-by-value"
  o.QN37Boot_Scan "list" : Report "list-by-value"
  o.QN37Boot_Read_Data h, address, v, &H10000000, e : Report "block-too-large"
  o.QN37Boot_Read_Data 0, address, v, &H10000000, e : Report "block-too-large-on-handle-0"
  o.QN37Boot_Write_Data h, address, Array(1, 2, 3), 4, e : Report "size-beyond-array"
End If

o.QN37Boot_Read_Int h, v, address, e
WScript.Echo "READ_INT " & Hex(Err.Number) & " " & e
o.QN37Boot_Close h
WScript.Echo "END"
