// A script client of brenvik.exe's automation class, run by automation_test.py as
//   cscript //nologo automation_client.js
// It creates "Brenvik.Application", calls a member that the object does not have and says what
// came back, holds the object until its box ("automation_client") is answered, lets the object
// go and ends. Each step is said with WScript.Echo: Wine's cscript has no StdIn, StdOut or
// Sleep and reports no script error, so an error shows as the lines after it missing.
var shell = new ActiveXObject("WScript.Shell");
var app = new ActiveXObject("Brenvik.Application");
WScript.Echo("created");
try {
    app.Flash("COM7");
    WScript.Echo("member call: no error");
} catch (e) {
    WScript.Echo("member call: " + (e.number >>> 0).toString(16) + " " + e.description);
}
shell.Popup("Brenvik.Application is held; OK lets it go.", 0, "automation_client", 0);
app = null;
CollectGarbage();
WScript.Echo("released");
