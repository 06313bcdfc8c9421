/*
 * Bundles build-time endpoints with the caller's updater key; no custom CA file.
 */
#include "update/sources.h"

namespace update {

Sources built_in_sources(std::string pubkey) {
  return Sources{TALLYFOX_RELEASES_API, TALLYFOX_UPDATE_FEED_URL, TALLYFOX_RELEASES_PAGE_URL,
                 std::move(pubkey), std::nullopt};
}

}  // namespace update
