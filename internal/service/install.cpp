#include "internal/service/install.h"

#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/service/handler.h"
#include "internal/service/service.h"

namespace horolin::service {

namespace {

constexpr int kStopQueries = 20;
constexpr base::Duration kStopQueryPause = 500 * base::Millisecond;

bool NeedsQuotes(const std::string& s) { return s.find_first_of(" \t") != std::string::npos; }

}  // namespace

std::string QuoteArg(const std::string& part) {
  if (part.empty()) return "\"\"";
  if (part.find_first_of(" \t\"\\") == std::string::npos) return part;
  const bool quote = NeedsQuotes(part);
  if (quote && part.find_first_of("\"\\") == std::string::npos) return "\"" + part + "\"";
  std::string out;
  if (quote) out += '"';
  std::size_t slashes = 0;
  for (const char c : part) {
    if (c == '\\') {
      ++slashes;
      out += c;
    } else if (c == '"') {
      // The backslashes before a quote are doubled, then the quote escaped.
      out.append(slashes, '\\');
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

std::string ServiceCommandLine(const std::string& exePath, const std::string& configPath) {
  return QuoteArg(exePath) + " " + QuoteArg("-config") + " " + QuoteArg(configPath);
}

Recovery DefaultRecovery() {
  return Recovery{{10 * base::Second, base::Minute, 5 * base::Minute}, 24 * base::Hour};
}

base::Result<Installed> InstallWith(ServicePlatform& platform, const std::string& configPath,
                                    std::vector<std::string>* unchecked) {
  auto exe = platform.ExecutablePath();
  if (!exe) return exe.error();
  auto absExe = base::AbsPath(*exe);
  if (!absExe) return absExe.error();

  // The outputs are known only from a configuration that loads; the
  // service start checks them again either way.
  auto cfg = config::Load(configPath);
  auto checked = CheckPermissions(ServiceFiles(*absExe, configPath, cfg ? &*cfg : nullptr),
                                  platform.Security(), platform.UserSid());
  if (!checked) return base::Wrap(checked.error(), "unsafe permissions: ");
  if (unchecked) *unchecked = *checked;

  auto manager = platform.Connect();
  if (!manager) return base::Wrap(manager.error(), "connect SCM: ", " (run as Administrator)");

  const std::string commandLine = ServiceCommandLine(*absExe, configPath);
  if (auto existing = (*manager)->Open(kServiceName)) {
    std::unique_ptr<ServiceHandle> svc = std::move(existing).value();
    if (base::Status s = svc->Reconfigure(kDisplayName, commandLine); !s) {
      return base::Wrap(s.error(), "update service: ");
    }
    if (base::Status s = svc->SetDescription(kDescription); !s) {
      return base::Wrap(s.error(), "update service: ");
    }
    // Failure actions are a help, not a condition (Wine's manager cannot
    // read them back): the service runs without them.
    if (auto has = svc->HasRecovery(); has && !*has) (void)svc->SetRecovery(DefaultRecovery());
    (void)platform.RegisterEventSource(kServiceName);
    return Installed::Updated;
  }
  auto created = (*manager)->Create(kServiceName, kDisplayName, commandLine);
  if (!created) return base::Wrap(created.error(), "create service: ");
  std::unique_ptr<ServiceHandle> svc = std::move(created).value();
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

  if (svc->Stop()) {
    const std::shared_ptr<base::Clock> clock = platform.Clock();
    for (int i = 0; i < kStopQueries; ++i) {
      auto state = svc->QueryState();
      if (!state || *state == kStateStopped) break;
      clock->Sleep(kStopQueryPause, nullptr);
    }
  }
  // Deleted even when it did not stop: the manager removes it once it does.
  if (base::Status s = svc->Delete(); !s) return base::Wrap(s.error(), "delete service: ");
  (void)platform.RemoveEventSource(kServiceName);
  return base::Ok();
}

base::Result<Installed> Install(const std::string& configPath, std::vector<std::string>* unchecked) {
  return InstallWith(*NewServicePlatform(), configPath, unchecked);
}

base::Status Uninstall() { return UninstallWith(*NewServicePlatform()); }

}  // namespace horolin::service
