/*
 * Runs the advertisement timer. Stage 0 sends the usage report once, then downloads the manifest
 * and the advertisement files, with limited retries; each later tick rotates through the
 * manifest's animated and picture entries. The manifest stays on disk at the context's manifest
 * path and is reread and parsed with pugixml by each step that needs it. Every network step first
 * asks the probe whether the network is usable, then runs its transfer through the context's
 * runner. Log lines go through the context, which escapes their control characters.
 */
#include "online/adscontrol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <pugixml.hpp>

#include "online/netstate.h"

namespace qv {

namespace {

// Only regular files count, so a directory or other special entry with the same name is treated as
// absent.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Collects the element children of the named child of root. Comments and text between entries are
// skipped, and missing attributes come back as empty strings.
std::vector<TManifestEntry> Section(const pugi::xml_node& root, const char* name) {
  std::vector<TManifestEntry> entries;
  for (pugi::xml_node entry : root.child(name).children()) {
    if (entry.type() != pugi::node_element) continue;
    entries.push_back({entry.attribute("url").value(), entry.attribute("linkurl").value(),
                       entry.attribute("name").value()});
  }
  return entries;
}

// Only the text's letters are lowered, so tail must already be lowercase.
bool EndsWithNoCase(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char a = text[text.size() - tail.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != tail[i]) return false;
  }
  return true;
}

}  // namespace

// Each byte is handled on its own, except for a 0xC2 followed by 0x80–0x9F, which is a C1 control
// in UTF-8. Both of those bytes are written as hex, so "\x1b" stands for byte 0x1B. All other
// bytes, including the rest of multi-byte UTF-8, pass through unchanged.
std::string EscapeControls(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      hex(c);
      hex(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string TOnlineContext::Setting(const std::string& key) const {
  // With no settings object, every key takes its built-in value.
  if (!settings) return DefaultSystemSetting(key);
  return SystemSetting(*settings, key);
}

void TOnlineContext::RunTransfer(const std::function<void()>& work) const {
  if (runner)
    runner->RunAndWait(work);
  else
    work();
}

// Reports the probe result as set inside the transfer; it stays false if the work never runs.
bool TSystemNetworkProbe::Reachable() {
  std::string url = context_.Setting(kKeyReachabilityURL);
  bool reachable = false;
  context_.RunTransfer(
      [&] { reachable = InternetReachable(url, context_.reachableTimeoutMs, &context_.cancel); });
  return reachable;
}

bool TSystemNetworkProbe::Connected() { return InternetConnectedState(); }

std::string UrlFileName(const std::string& url) {
  auto slash = url.find_last_of('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

// Clears manifest first, so a caller sees empty lists whenever this returns false.
bool LoadManifest(const std::string& path, TManifest& manifest) {
  manifest = {};
  if (!FileExists(path)) return false;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // rdbuf() stops at end of file, so only a stream failure that is not plain end of file counts as
  // a read error.
  if (!in && !in.eof()) throw EManifestError("The manifest " + path + " cannot be read");
  return ParseManifest(text.str(), path, manifest);
}

// Returns false only for an empty or markup-free document. A parse error throws, and a well-formed
// document returns true even if it lacks the three sections.
bool ParseManifest(const std::string& text, const std::string& name, TManifest& manifest) {
  manifest = {};
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
  if (parsed.status == pugi::status_no_document_element) {
    // Nothing but blanks, comments or a declaration: an empty document. Text without any markup
    // is no manifest at all (an error page of a proxy, say): kept to be told as what it is.
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Text that holds any '<' but no element is taken as empty, not as plain text.
    if (first != std::string::npos && text.find('<') == std::string::npos) {
      std::string line = text.substr(first, text.find_first_of("\r\n", first) - first);
      // The cut steps back over UTF-8 continuation bytes (10xxxxxx). If byte 80 is in the middle
      // of a character, the line ends before that character, so no partial character is kept.
      if (line.size() > 80) {
        size_t cut = 80;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) --cut;
        line = line.substr(0, cut) + "...";
      }
      manifest.plainText = line;
    }
    return false;
  }
  if (!parsed)
    throw EManifestError("The manifest " + name + " is not well-formed XML: " +
                         parsed.description() + " at offset " + std::to_string(parsed.offset));
  pugi::xml_node root = doc.document_element();
  manifest.flashAds = Section(root, "FlashAds");
  manifest.imageAds = Section(root, "ImageAds");
  manifest.adsRemove = Section(root, "AdsRemove");
  return true;
}

TAdsControl::TAdsControl(TOnlineContext& context, TNetworkProbe& probe, TAdsHost& host)
    : context_(context), probe_(probe), host_(host) {}

// The Done guard clears busy_ when the function leaves, even through an EManifestError from the
// manifest steps. Without it, one thrown tick would block every later tick.
void TAdsControl::Tick() {
  if (busy_) return;
  busy_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{busy_};
  if (AdsStage == 0)
    TickStage0();
  else
    ShowNextAds();
}

// Short-circuits: Connected is asked only once the reachability transfer has succeeded.
bool TAdsControl::Online() { return probe_.Reachable() && probe_.Connected(); }

void TAdsControl::TickStage0() {
  // Statistics are tried once per run, until sent. A server error still lets the tick go on, but a
  // transport failure retries on the next tick.
  if (!StatisticsSent && !context_.Setting(kKeyStatisticsURL).empty() && Online()) {
    // A transport failure ends the tick here; the next stage-0 tick tries again.
    if (SendUsageStatistics() == TStatisticsOutcome::transportFailed) return;
  }
  // The manifest is downloaded again on every stage-0 tick, even after a success. With 2 attempts,
  // the first failure leaves 1 and the second reaches 0, which moves to stage 1.
  if (!DownloadManifest()) {
    if (--ManifestAttemptsLeft <= 0) AdsStage = 1;
    return;
  }
  // After the third failed update, the counter is 0. The next tick downloads the manifest again,
  // then stops here and switches stages.
  if (AdsAttemptsLeft <= 0) {
    AdsStage = 1;
    return;
  }
  if (UpdateAdFiles()) {
    context_.Log("***Update Ads Success. Attempt: " + std::to_string(AdsAttemptsLeft));
    AdsAttemptsLeft = 0;
    AdsStage = 1;
  } else {
    context_.Log("***Update Ads Fail. Attempt: " + std::to_string(AdsAttemptsLeft));
    --AdsAttemptsLeft;
  }
}

TAdsControl::TStatisticsOutcome TAdsControl::SendUsageStatistics() {
  std::string url = context_.Setting(kKeyStatisticsURL);
  if (url.empty()) return TStatisticsOutcome::off;
  // The context's hook lets tests supply a report; an empty hook falls back to the current one.
  TUsageReport report = context_.usageReport ? context_.usageReport() : CurrentUsageReport();
  TXmlRpcResult result;
  context_.RunTransfer(
      [&] { result = SendUsageReport(url, report, context_.smallLimits, &context_.cancel); });
  if (result.IsError()) {
    char line[64];
    std::snprintf(line, sizeof line, "Send statistic info Failed. Error: (%d) ", result.code);
    context_.Log(line + result.text);
    // Only the transport kind of failure is reported separately, so TickStage0 retries the report
    // on a later tick.
    return result.kind == TXmlRpcResult::xrTransport ? TStatisticsOutcome::transportFailed
                                                     : TStatisticsOutcome::error;
  }
  StatisticsSent = true;
  context_.Log("Send statistic info Successful.");
  return TStatisticsOutcome::sent;
}

// Creates the parent folder, with everything up to and including the last '/', before downloading.
// A path without '/' is downloaded as is.
bool TAdsControl::DownloadFile(const std::string& url, const std::string& path) {
  auto slash = path.find_last_of('/');
  // The user's own download folders of an installed copy are private (MakeFolder).
  if (slash != std::string::npos) MakeFolder(path.substr(0, slash + 1), context_.paths.Mode);
  THttpRequest request;
  request.url = url;
  // Only the manifest gets the small limits; every other file gets the larger file limits.
  request.limits = path == context_.ManifestPath() ? context_.smallLimits : context_.fileLimits;
  request.cancel = &context_.cancel;
  THttpResult result;
  context_.RunTransfer([&] { result = HttpDownload(request, path); });
  return result.ok;
}

bool TAdsControl::DownloadManifest() {
  if (!Online()) return false;
  std::string url = context_.Setting(kKeyManifestURL);
  bool ok = DownloadFile(url, context_.ManifestPath());
  // The log names the built-in address, whatever the settings say.
  context_.Log(std::string(ok ? "***Download File Success: " : "***Download File Fail: ") +
               kDefaultManifestURL);
  return ok;
}

bool TAdsControl::DownloadSection(const std::vector<TManifestEntry>& entries) {
  bool ok = true;
  for (const TManifestEntry& entry : entries) {
    std::string name = UrlFileName(entry.url);
    // Names that fail IsPlainFileName are logged and skipped. They do not make the section fail.
    if (!IsPlainFileName(name)) {
      context_.Log("***Skip Ads File, not a plain file name: " + entry.url);
      continue;
    }
    std::string path = context_.AdsDir() + name;
    // A file already on disk is never downloaded again, even if its content has changed on the
    // server.
    if (FileExists(path)) continue;
    if (DownloadFile(entry.url, path)) {
      context_.Log("***Download File Success: " + entry.url);
    } else {
      ok = false;
      context_.Log("***Download File Fail: " + entry.url);
    }
  }
  return ok;
}

bool TAdsControl::LoadManifestLogged(TManifest& manifest) {
  try {
    if (LoadManifest(context_.ManifestPath(), manifest)) return true;
  } catch (const EManifestError& e) {
    context_.Log(std::string("***") + e.what());
    // Rethrown after logging, so Tick's caller still receives the error.
    throw;
  }
  if (!manifest.plainText.empty())
    context_.Log("***The manifest " + context_.ManifestPath() + " is plain text, not XML: " +
                 manifest.plainText);
  return false;
}

bool TAdsControl::UpdateAdFiles() {
  if (!Online()) return false;
  TManifest manifest;
  if (!LoadManifestLogged(manifest)) return false;
  // Fixed order; a section without entries ends the update there.
  if (manifest.flashAds.empty()) return true;
  bool ok = DownloadSection(manifest.flashAds);
  if (manifest.imageAds.empty()) return ok;
  // DownloadSection is called before the && so it runs even after the animated section failed.
  ok = DownloadSection(manifest.imageAds) && ok;
  if (manifest.adsRemove.empty()) return ok;
  for (const TManifestEntry& entry : manifest.adsRemove) {
    if (!IsPlainFileName(entry.name)) {
      context_.Log("***Skip Ads Remove, not a plain file name: " + entry.name);
      continue;
    }
    std::string path = context_.AdsDir() + entry.name;
    // Removal failures are ignored and never change the result.
    if (FileExists(path)) ::unlink(path.c_str());
  }
  return ok;
}

void TAdsControl::ShowNextAds() {
  // The first showing switches the timer from 60 s to 120 s, once.
  if (interval_ == kFirstInterval) {
    interval_ = kShowInterval;
    host_.SetTimerInterval(interval_);
  }
  TManifest manifest;
  if (!LoadManifestLogged(manifest)) return;
  // The local file of an entry, or "" when there is none that can be shown.
  auto localFile = [&](const TManifestEntry& entry) -> std::string {
    std::string name = UrlFileName(entry.url);
    if (!IsPlainFileName(name)) return {};
    std::string path = context_.AdsDir() + name;
    return FileExists(path) ? path : std::string();
  };
  if (!manifest.flashAds.empty()) {
    int count = static_cast<int>(manifest.flashAds.size());
    // The index is checked again each time because the manifest can shrink between ticks. With 3
    // entries, index 2 shows entry 2 and then wraps to 0.
    if (FlashAdIndex < 0 || FlashAdIndex >= count) FlashAdIndex = 0;
    std::string movie = localFile(manifest.flashAds[FlashAdIndex]);
    if (++FlashAdIndex >= count) FlashAdIndex = 0;
    // Flash movies cannot be played here: they count as missing.
    if (EndsWithNoCase(movie, ".swf")) movie.clear();
    // Called even with an empty name, so the host can still create and show its window.
    host_.ShowFlashAd(movie);
  }
  if (!manifest.imageAds.empty()) {
    int count = static_cast<int>(manifest.imageAds.size());
    if (ImageAdIndex < 0 || ImageAdIndex >= count) ImageAdIndex = 0;
    const TManifestEntry& entry = manifest.imageAds[ImageAdIndex];
    std::string picture = localFile(entry);
    if (++ImageAdIndex >= count) ImageAdIndex = 0;
    // A missing picture skips loading, but the page is still brought forward.
    if (!picture.empty()) host_.ShowPictureAd(picture, entry.linkUrl);
    host_.BringAdsPageForward();
  }
}

}  // namespace qv
