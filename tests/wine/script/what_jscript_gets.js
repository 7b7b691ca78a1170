// What JScript can call: it passes every argument by value, so only the
// methods without [out] parameters run; the others are refused.
//   cscript what_jscript_gets.js
function report(what, f) {
  try { f(); WScript.Echo(what + " 0"); }
  catch (e) { WScript.Echo(what + " " + (e.number >>> 0).toString(16).toUpperCase()); }
}
var o = new ActiveXObject("KORVO_DLL.KORVODLL");
var h = 0, list = null;
report("close", function () { o.QN37Boot_Close(0); });
report("usbcommtype", function () { o.QN37Boot_UsbCommType(0); });
report("speed", function () { o.QN37Boot_JlinkSetSpeed(0, 1000); });
report("jlinkinterface", function () { o.QN37Boot_JlinkInterface(1); });
report("jlinktimeout", function () { o.QN37Boot_JlinkSetTimeout(500); });
report("scan", function () { o.QN37Boot_Scan(list); });
report("open", function () { o.QN37Boot_Open("COM5", h); });
report("read_int", function () { o.QN37Boot_Read_Int(h, 0, 0x20000000, 0); });
report("write_int", function () { o.QN37Boot_Write_Int(h, 1, 0x20000000, 0); });
report("write_data", function () { o.QN37Boot_Write_Data(h, 0x20000000, [1, 2, 3], 3, 0); });
report("go", function () { o.QN37Boot_Go(h, 0x20000000, 0); });
report("missing", function () { o.QN37Boot_Go(h, 0x20000000); });
WScript.Echo("END");
