// Byte-exact requests and replies of the bridge, checked against App's
// encoder and decoder and against the native decoder and encoder. Handle
// values are as App sees them.
#pragma once

#include <cstdint>

namespace bridge_golden {

struct Golden {
  const char* name;
  int32_t functionId;
  const char* hex;  // bytes, white space and '|' ignored
};

inline constexpr Golden kRequests[] = {
    // QueryTokenizer.tokenize("abc") on handle 0x1000.
    {"tokenize", 100, "00 10 00 00 00 00 00 00 | 03 00 00 00 | 61 62 63"},
    // kdfRecommend: present Option<f64> 500.0, nine bytes.
    {"kdfRecommend", 115, "01 | 00 00 00 00 00 40 7F 40"},
    // initApp and vaultLayoutDirs send nothing.
    {"initApp", 114, ""},
    {"vaultLayoutDirs", 127, ""},
    // AppVault.open unlocking: "/v", "pw", device 0x0102030405060708, "/s", no tier.
    {"openUnlock", 39, "02 00 00 00 2F 76 | 02 00 00 00 70 77 | 08 07 06 05 04 03 02 01 | 02 00 00 00 2F 73 | 00"},
    // AppVault.open creating without a finished probe: tier 1.
    {"openCreate", 39,
     "02 00 00 00 2F 76 | 02 00 00 00 70 77 | 08 07 06 05 04 03 02 01 | 02 00 00 00 2F 73 | 01 01 00 00 00"},
    // openCatalogQuery from the gallery at UTC-5 on vault 0x2000: filter
    // (media, not geo-only, mode 0), useOriginTime, true, -300, forGallery.
    {"openCatalogQuery", 40, "00 20 00 00 00 00 00 00 | 01 00 00 | 01 | 01 | D4 FE FF FF | 01"},
    // importBytes of a new text file: time 0, no location, kind 6.
    {"importBytesText", 27,
     "00 20 00 00 00 00 00 00 | 00 00 00 00 | 05 00 00 00 61 2E 74 78 74 | 02 00 00 00 68 69 |"
     " 00 00 00 00 00 00 00 00 | 00 00 00 80 | 00 00 00 80 | 06"},
    // encodeThumbWebp of one pixel, quality 80, no profile: a single 00.
    {"encodeThumbWebp", 111, "04 00 00 00 FF 00 00 FF | 01 00 00 00 | 01 00 00 00 | 01 00 00 A0 42 | 00"},
    // VisualIndex::new always sends 1024 and 768.
    {"visualIndexNew", 105, "00 04 00 00 | 00 03 00 00"},
    // VisualIndex.search on 0x3000: query [1.0], limit 200, no excludes, no include.
    {"visualIndexSearch", 107, "00 30 00 00 00 00 00 00 | 01 00 00 00 00 00 80 3F | C8 00 00 00 | 00 00 00 00 | 00"},
    // AppVault.checkIntegrity on 0x2000 streaming to port 12.
    {"checkIntegrity", 7, "00 20 00 00 00 00 00 00 | 02 00 00 00 31 32"},
};

inline constexpr Golden kReplies[] = {
    // tokenize's reply with the token ids 5 and 6.
    {"tokenizeReply", 100, "00 | 02 00 00 00 | 05 00 00 00 | 06 00 00 00"},
    // vaultLayoutDirs' reply.
    {"vaultLayoutDirsReply", 127,
     "00 | 07 00 00 00 6F 62 6A 65 63 74 73 | 06 00 00 00 74 68 75 6D 62 73 | 08 00 00 00 70 72 65 76 69 65 77 73"},
    // An error reply: action 1, then the message.
    {"errorReply", 0, "01 | 04 00 00 00 6F 6F 70 73"},
};

}  // namespace bridge_golden
