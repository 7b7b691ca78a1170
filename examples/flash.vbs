' Flashes a file into a board's memory and reads it back to check it.
'
'   cscript //nologo flash.vbs NAME FILE ADDRESS
'
' NAME is a device as the scan lists it (COM5, \USBserial\COM6,
' \jlink\ARM0), FILE the raw image, ADDRESS where it goes (0x20000000,
' &H20000000 or decimal). KORVO_DLL.DLL must be registered.
'
' Exit codes: 0 written and verified, 1 the link failed, 2 bad arguments,
' 3 the read-back differs.
Option Explicit

Const kLinkFailed = 1, kUsage = 2, kDiffers = 3
Dim korvo, handle
handle = 0

Sub Fail(code, text)
  If handle <> 0 Then korvo.QN37Boot_Close handle
  WScript.Echo "flash: " & text
  WScript.Quit code
End Sub

' VBScript indexes variant arrays only: a byte array is read with MidB.
Function ByteAt(data, i)
  If VarType(data) = vbArray + vbByte Then
    ByteAt = AscB(MidB(data, i + 1, 1))
  Else
    ByteAt = data(i)
  End If
End Function

' A byte array where ADODB.Stream works (Windows), otherwise an array of
' numbers read through the file system object, one character per byte
' (right on single-byte code pages, which is what the fallback is for).
Function ReadImage(path)
  Dim stream, fso, file, text, size, bytes, i
  On Error Resume Next
  Set stream = CreateObject("ADODB.Stream")
  stream.Type = 1
  stream.Open
  stream.LoadFromFile path
  If Err.Number = 0 Then
    ReadImage = stream.Read
    stream.Close
    If IsNull(ReadImage) Then Fail kUsage, "the file is empty: " & path
    Exit Function
  End If
  Err.Clear
  On Error GoTo 0
  Set fso = CreateObject("Scripting.FileSystemObject")
  If Not fso.FileExists(path) Then Fail kUsage, "no such file: " & path
  size = fso.GetFile(path).Size
  If size = 0 Then Fail kUsage, "the file is empty: " & path
  Set file = fso.OpenTextFile(path, 1, False, 0)
  text = file.Read(size)
  file.Close
  ReDim bytes(size - 1)
  For i = 1 To size
    bytes(i - 1) = Asc(Mid(text, i, 1))
  Next
  ReadImage = bytes
End Function

Function ParseAddress(text)
  On Error Resume Next
  If LCase(Left(text, 2)) = "0x" Then text = "&H" & Mid(text, 3)
  ParseAddress = CLng(text)
  If Err.Number <> 0 Then Fail kUsage, "not an address: " & text
End Function

Dim args, devices, name, image, size, address, err_code, back, i, listed
Set args = WScript.Arguments
If args.Count <> 3 Then Fail kUsage, "usage: cscript flash.vbs NAME FILE ADDRESS"
name = args(0)
address = ParseAddress(args(2))
image = ReadImage(args(1))
If VarType(image) = vbArray + vbByte Then size = LenB(image) Else size = UBound(image) + 1

Set korvo = CreateObject("KORVO_DLL.KORVODLL")
' Links exist only once a scan has listed them.
korvo.QN37Boot_Scan devices
listed = ""
For i = 0 To UBound(devices)
  listed = listed & " " & devices(i)
Next
korvo.QN37Boot_Open name, handle
If handle = 0 Then Fail kLinkFailed, "cannot open " & name & "; listed:" & listed

korvo.QN37Boot_Write_Data handle, address, image, size, err_code
If err_code <> 0 Then Fail kLinkFailed, "writing failed with error " & err_code
korvo.QN37Boot_Read_Data handle, address, back, size, err_code
If err_code <> 0 Then Fail kLinkFailed, "reading back failed with error " & err_code
korvo.QN37Boot_Close handle
handle = 0

For i = 0 To size - 1
  If back(i) <> ByteAt(image, i) Then
    Fail kDiffers, "read-back differs at offset " & i & ": wrote " & ByteAt(image, i) & ", read " & back(i)
  End If
Next
WScript.Echo "flashed and verified " & size & " bytes at &H" & Hex(address) & " through " & name
