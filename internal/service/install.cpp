/*
 * Registers the service with the Service Control Manager, updates or removes a registration that
 * exists, and builds and parses the command line stored in it. InstallWith settles the executable
 * and configuration paths, has their permissions checked and only then changes the registration.
 * With keep, the configuration path is read back from the stored command line, so the quoting of
 * QuoteArg and the parsing of SplitCommandLine must stay in step. Manager and event source are
 * reached through the ServicePlatform passed in; Install and Uninstall pass the one of this build.
 */
#include "internal/service/install.h"

#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/service/handler.h"
#include "internal/service/service.h"

namespace horolin::service {

namespace {

// Together these bound the wait for a stop: 20 queries with 500 ms after each, about 10 seconds.
constexpr int kStopQueries = 20;
constexpr base::Duration kStopQueryPause = 500 * base::Millisecond;

bool NeedsQuotes(const std::string& s) { return s.find_first_of(" \t") != std::string::npos; }

}  // namespace

std::string QuoteArg(const std::string& part) {
  if (part.empty()) return "\"\"";
  if (part.find_first_of(" \t\"\\") == std::string::npos) return part;
  const bool quote = NeedsQuotes(part);
  // With a blank but no quote or backslash there is nothing to escape, so enclosing the part is
  // enough.
  if (quote && part.find_first_of("\"\\") == std::string::npos) return "\"" + part + "\"";
  std::string out;
  if (quote) out += '"';
  // Length of the run of backslashes just before the current character; it matters only if a
  // quote, or the closing quote, comes next.
  std::size_t slashes = 0;
  for (const char c : part) {
    if (c == '\\') {
      ++slashes;
      out += c;
    } else if (c == '"') {
      // The backslashes before a quote are doubled, then the quote escaped.
      out.append(slashes, '\\');
      // The run itself is already in out, so adding it once more doubles it: a\"b becomes a\\\"b.
      out += "\\\"";
      slashes = 0;
    } else {
      slashes = 0;
      out += c;
    }
  }
  if (quote) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < line.size() && blank(line[i])) ++i;
  // The program: quotes group, backslashes are plain.
  if (i < line.size()) {
    std::string program;
    bool quoted = false;
    for (; i < line.size() && (quoted || !blank(line[i])); ++i) {
      if (line[i] == '"') {
        quoted = !quoted;
      } else {
        program += line[i];
      }
    }
    // Pushed even when empty, as for a line that starts with "", so that index 0 is the program
    // whenever the line is not blank.
    parts.push_back(program);
  }
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    // A part written as "" ends up empty but is still pushed, which keeps an empty argument in its
    // place.
    std::string part;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Before a quote, backslashes count in pairs: two give one backslash and a quote that
        // opens or closes, three give one backslash and a literal quote.
        part.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          part += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          part += '"';  // "" inside quotes: one quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        // Backslashes not followed by a quote are literal, so C:\dir survives unchanged. An
        // unquoted blank after them is left unread, and the loop condition then ends the part.
        part.append(slashes, '\\');
        if (i < line.size() && (quoted || !blank(line[i]))) part += line[i++];
      }
    }
    parts.push_back(part);
  }
  return parts;
}

std::string ConfigOfCommandLine(const std::string& line) {
  const std::vector<std::string> parts = SplitCommandLine(line);
  // Starts after the program. The first match wins, and a -config that ends the line without a
  // value counts as none.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& a = parts[i];
    for (const char* name : {"-config", "--config"}) {
      const std::string n = name;
      if (a == n && i + 1 < parts.size()) return parts[i + 1];
      if (a.rfind(n + "=", 0) == 0) return a.substr(n.size() + 1);
    }
  }
  return "";
}

std::string ServiceCommandLine(const std::string& exePath, const std::string& configPath) {
  return QuoteArg(exePath) + " " + QuoteArg("-config") + " " + QuoteArg(configPath);
}

Recovery DefaultRecovery() {
  return Recovery{{10 * base::Second, base::Minute, 5 * base::Minute}, 24 * base::Hour};
}

base::Result<Installed> InstallWith(ServicePlatform& platform, const std::string& given,
                                    std::vector<std::string>* unchecked, bool keep,
                                    std::string* usedConfig) {
  auto exe = platform.ExecutablePath();
  if (!exe) return exe.error();
  auto absExe = base::AbsPath(*exe);
  if (!absExe) return absExe.error();

  // Kept, a service that exists goes on with the configuration it has, so
  // the manager is asked before the files are checked; otherwise nothing is
  // asked of it until they pass.
  std::unique_ptr<ServiceManager> manager;
  // Declared after manager so that it is destroyed first: the service handle closes before the
  // connection it came from.
  std::unique_ptr<ServiceHandle> existing;
  const auto connect = [&]() -> base::Status {
    auto m = platform.Connect();
    if (!m) return base::Wrap(m.error(), "connect SCM: ", " (run as Administrator)");
    manager = std::move(m).value();
    // A failed Open is no error here: existing stays null and the install goes on to Create.
    if (auto opened = manager->Open(kServiceName)) existing = std::move(opened).value();
    return base::Ok();
  };
  std::string configPath = given;
  if (keep) {
    if (base::Status s = connect(); !s) return s.error();
    if (existing) {
      auto line = existing->CommandLine();
      // An unreadable command line ends the update instead of falling back to the given path,
      // which could move the service to another configuration.
      if (!line) return base::Wrap(line.error(), "update service: ");
      if (std::string kept = ConfigOfCommandLine(*line); !kept.empty()) configPath = kept;
    }
  }
  // Set before the permission check, so the caller learns the path even when the install is
  // refused.
  if (usedConfig) *usedConfig = configPath;

  // The outputs are known only from a configuration that loads; the
  // service start checks them again either way.
  auto cfg = config::Load(configPath);
  // A configuration that does not load does not stop the install; only the executable, the
  // configuration file and their folders are checked then.
  auto checked = CheckPermissions(ServiceFiles(*absExe, configPath, cfg ? &*cfg : nullptr),
                                  platform.Security(), platform.UserSid());
  if (!checked) return base::Wrap(checked.error(), "unsafe permissions: ");
  if (unchecked) *unchecked = *checked;
  // Without keep this is the first contact with the manager, so a refusal above has left it
  // untouched.
  if (!manager) {
    if (base::Status s = connect(); !s) return s.error();
  }

  const std::string commandLine = ServiceCommandLine(*absExe, configPath);
  if (existing) {
    std::unique_ptr<ServiceHandle> svc = std::move(existing);
    base::Status changed =
        keep ? svc->ChangeProgram(kDisplayName, commandLine) : svc->Reconfigure(kDisplayName, commandLine);
    if (!changed) return base::Wrap(changed.error(), "update service: ");
    if (base::Status s = svc->SetDescription(kDescription); !s) {
      return base::Wrap(s.error(), "update service: ");
    }
    // Failure actions are a help, not a condition (Wine's manager cannot
    // read them back): the service runs without them.
    if (auto has = svc->HasRecovery(); has && !*has) (void)svc->SetRecovery(DefaultRecovery());
    (void)platform.RegisterEventSource(kServiceName);
    return Installed::Updated;
  }
  auto created = manager->Create(kServiceName, kDisplayName, commandLine);
  if (!created) return base::Wrap(created.error(), "create service: ");
  std::unique_ptr<ServiceHandle> svc = std::move(created).value();
  // Unlike an update, a new service that fails here is deleted again, so that a failed install
  // leaves no half-made registration behind.
  if (base::Status s = svc->SetDescription(kDescription); !s) {
    (void)svc->Delete();
    return base::Wrap(s.error(), "create service: ");
  }
  (void)svc->SetRecovery(DefaultRecovery());  // a help, as above
  (void)platform.RegisterEventSource(kServiceName);  // events are optional
  return Installed::Created;
}

base::Status UninstallWith(ServicePlatform& platform) {
  auto manager = platform.Connect();
  if (!manager) return base::Wrap(manager.error(), "connect SCM: ", " (run as Administrator)");
  auto opened = (*manager)->Open(kServiceName);
  if (!opened) return base::Wrap(opened.error(), "open service: ");
  std::unique_ptr<ServiceHandle> svc = std::move(opened).value();

  // When the stop request fails, for instance because the service is not running, there is nothing
  // to wait for and the deletion follows at once.
  if (svc->Stop()) {
    const std::shared_ptr<base::Clock> clock = platform.Clock();
    for (int i = 0; i < kStopQueries; ++i) {
      auto state = svc->QueryState();
      // A state that cannot be read ends the wait too, without failing the uninstall.
      if (!state || *state == kStateStopped) break;
      clock->Sleep(kStopQueryPause, nullptr);
    }
  }
  // Deleted even when it did not stop: the manager removes it once it does.
  if (base::Status s = svc->Delete(); !s) return base::Wrap(s.error(), "delete service: ");
  (void)platform.RemoveEventSource(kServiceName);
  return base::Ok();
}

base::Result<Installed> Install(const std::string& configPath, std::vector<std::string>* unchecked, bool keep,
                                std::string* usedConfig) {
  // The temporary platform lives until the end of the full expression, so it outlasts the whole
  // call.
  return InstallWith(*NewServicePlatform(), configPath, unchecked, keep, usedConfig);
}

base::Status Uninstall() { return UninstallWith(*NewServicePlatform()); }

}  // namespace horolin::service
