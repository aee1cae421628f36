// The installer's RemoveUnchangedConfig action, on a real uninstall
// (deferred; CustomActionData is the install folder with its trailing
// backslash): horolin.cfg goes only while it is still the shipped one,
// horolin.cfg.default as RewriteConfig made it name this folder. A changed
// one stays.
var fso = new ActiveXObject("Scripting.FileSystemObject");
var dir = Session.Property("CustomActionData");
var shipped = "C:\\Program Files\\horolin\\";

function read(path) {
  var f = fso.OpenTextFile(path, 1);
  var text = f.AtEndOfStream ? "" : f.ReadAll();
  f.Close();
  return text;
}

var cfg = dir + "horolin.cfg";
if (fso.FileExists(cfg) && fso.FileExists(cfg + ".default")) {
  var text = read(cfg);
  var ours = read(cfg + ".default");
  if (text == ours || text == ours.split(shipped).join(dir)) fso.DeleteFile(cfg, true);
}
