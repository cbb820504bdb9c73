// Fuzzing what the online services read from the network and from files: the first byte chooses
// the reader (manifest, XML-RPC reply, upgrade info file, file version note), the rest is its
// input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "online/adscontrol.h"
#include "online/upgrade.h"
#include "online/xmlrpc.h"
#include "platform/fileversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      qv::TManifest manifest;
      try {
        if (qv::ParseManifest(input, "fuzz", manifest))
          for (const auto& e : manifest.flashAds) (void)qv::IsPlainFileName(qv::UrlFileName(e.url));
      } catch (const qv::EManifestError&) {
      }
      break;
    }
    case 1:
      (void)qv::ParseXmlRpcResponse(input);
      break;
    case 2:
      (void)qv::ParseUpgradeInfo(input);
      break;
    case 3: {
      static const std::string path = "/tmp/fuzz_online_" + std::to_string(::getpid()) + ".elf";
      if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
        (void)qv::FileVersionText(path);
      }
      break;
    }
  }
  return 0;
}
