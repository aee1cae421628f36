// The installer's RewriteConfig action (deferred; CustomActionData is the
// install folder with its trailing backslash). The shipped horolin.cfg names
// C:\Program Files\horolin\ for its log, drift and status files: installed
// elsewhere, a horolin.cfg that is still the shipped one (the same text as
// horolin.cfg.default) is rewritten to name the folder it is in. A changed
// one is never touched.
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
if (dir.toLowerCase() != shipped.toLowerCase() && fso.FileExists(cfg) && fso.FileExists(cfg + ".default")) {
  var text = read(cfg);
  if (text == read(cfg + ".default")) {
    var out = fso.CreateTextFile(cfg, true);
    out.Write(text.split(shipped).join(dir));
    out.Close();
  }
}
