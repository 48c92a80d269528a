// What the payload fuzz targets share: whether the request's last error is a
// refusal after which the loader holds no buffer (so its end must find no
// live block).
#ifndef KESTRALON_FUZZ_PAYLOAD_FUZZ_SUPPORT_H
#define KESTRALON_FUZZ_PAYLOAD_FUZZ_SUPPORT_H

#include <string.h>

#include <vector>

#include "host/host.h"

inline bool released_before_report(void ***tsrm_ls) {
  static const char *const releasing_messages[] = {
      "Kestralon Loader - script header is broken [10]",
      "Kestralon Loader - script is broken [11]",
      "Kestralon Loader - script checksum error [12]",
      "Kestralon Loader - script loader checksum error [17]",
      "Kestralon Loader - decompression error status ",
      "Kestralon Loader - incompatible loader version [19]",
  };
  const std::vector<HostErrorRecord> &errors = host_errors(tsrm_ls);
  if (errors.empty()) return false;
  for (const char *prefix : releasing_messages)
    if (errors.back().message.compare(0, strlen(prefix), prefix) == 0) return true;
  return false;
}

#endif
