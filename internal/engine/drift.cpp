// Drift file: the learned frequency correction across restarts.
#include "internal/engine/drift.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/text.h"
#include "internal/clock/adjuster.h"
#include "internal/engine/engine.h"

namespace horolin::engine {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A changed frequency is saved at least this often.
constexpr base::Duration kDriftSaveEvery = 1 * base::Hour;

}  // namespace

std::optional<double> parseDrift(std::string_view text) {
  // Notepad saves UTF-8 with a byte-order mark (and CRLF, which is white space).
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (text.substr(0, kMark.size()) == kMark) text.remove_prefix(kMark.size());
  const std::string_view s = base::TrimSpace(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t start = i;
  std::size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  // An exponent counts only with digits; "5e" is the number 5 and text.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && isDigit(s[j])) {
      while (j < s.size() && isDigit(s[j])) ++j;
      i = j;
    }
  }
  // from_chars reads the decimal form without a locale and without a sign.
  double v = 0;
  const char* first = s.data() + start;
  const char* last = s.data() + i;
  const auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too small to hold is zero; too large to hold is not a frequency.
    const std::string_view num(first, static_cast<std::size_t>(last - first));
    const std::size_t e = num.find_first_of("eE");
    if (e == std::string_view::npos || e + 1 >= num.size() || num[e + 1] != '-') return std::nullopt;
    v = 0;
  } else if (ec != std::errc() || ptr != last) {
    return std::nullopt;
  }
  if (negative) v = -v;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::string formatDrift(double ppm) { return base::Sprintf("%.3f\n", ppm); }

DriftFileOps SystemDriftFileOps() { return base::SystemAtomicFileOps(); }

base::Status writeDriftFile(const std::string& path, const std::string& text,
                            const DriftFileOps& ops) {
  return base::WriteFileAtomicWith(path, text, ops);
}

void Engine::loadDrift() {
  if (driftFile_.empty() || driftKept_) return;
  auto text = base::ReadRegularFile(driftFile_, kMaxDriftBytes);
  if (!text) {
    // A missing file is the normal first start. One that is there but
    // cannot be read (no permission, a directory, a device, too large)
    // may hold what was learned, or be no drift file at all: it is left
    // alone for the life of the engine.
    if (!text.error().Is(base::ErrorKind::NotExist)) {
      driftKept_ = true;
      log_->Warnf("read driftfile: %s; the file is kept and not written", text.error().c_str());
    }
    return;
  }
  const std::optional<double> ppm = parseDrift(*text);
  if (!ppm) return;
  {
    std::lock_guard lock(mu_);
    freqPPM_ = *ppm;
    clockAdjusted_ = true;
    savedDrift_ = formatDrift(*ppm);
  }
  log_->Infof("loaded drift %+.3f ppm from %s", *ppm, driftFile_.c_str());
  if (auto st = clock_->SetFrequencyPPM(*ppm); !st) {
    log_->Warnf("failed to apply drift: %s", st.error().c_str());
  }
}

void Engine::startDriftSaveLocked() {
  lastDriftSave_ = time_->Now();
  savedDrift_ = formatDrift(freqPPM_);
  // Not waited for; the task takes the lock itself once the caller is done.
  startWorker([](Engine& e) { e.saveDrift(); });
}

void Engine::saveDriftIfDue() {
  if (driftFile_.empty()) return;
  const base::Instant now = time_->Now();
  std::lock_guard lock(mu_);
  if (now - lastDriftSave_ < kDriftSaveEvery || formatDrift(freqPPM_) == savedDrift_) return;
  startDriftSaveLocked();
}

base::Instant Engine::driftSaveDue() {
  if (driftFile_.empty()) return base::Instant();
  std::lock_guard lock(mu_);
  if (formatDrift(freqPPM_) == savedDrift_) return base::Instant();
  return lastDriftSave_ + kDriftSaveEvery;
}

void Engine::saveDrift(bool last) {
  if (driftFile_.empty() || driftKept_) return;
  // One save at a time, each reading the value current when it runs: the
  // last one to finish writes the latest value.
  std::lock_guard saving(driftSaveMu_);
  // Nothing is written after the stop's save, which already holds the
  // engine's last value.
  if (driftFinal_) return;
  driftFinal_ = last;
  // A failure shows up in the write below.
  (void)base::MkdirAll(base::DirName(driftFile_));
  double ppm = 0;
  {
    std::lock_guard lock(mu_);
    // Nothing learned from a clock that did not take the adjustment: the
    // file keeps what it holds.
    if (adjustmentIgnored_) return;
    ppm = freqPPM_;
  }
  if (auto st = writeDriftFile(driftFile_, formatDrift(ppm), SystemDriftFileOps()); !st) {
    if (st.error().Message() == driftSaveError_) {
      log_->Warnf("write driftfile: %s", st.error().c_str());
    } else {
      driftSaveError_ = st.error().Message();
      log_->FileTrouble(true, "write driftfile: %s", st.error().c_str());
    }
  } else if (!driftSaveError_.empty()) {
    driftSaveError_.clear();
    log_->FileTrouble(false, "driftfile %s written again", driftFile_.c_str());
  }
}

}  // namespace horolin::engine
