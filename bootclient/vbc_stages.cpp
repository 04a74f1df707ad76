// The stages of a boot: SERIALS and SESSIONS (the carousel searches), UNICAST (the session entry
// over HTTP), DECRYPT (the AES key of the configuration), CONFIG (download and decryption of the
// configuration) and SOFTWARE (one SDP file per software file).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "vbc_stages.hpp"

#include "cbc.h"
#include "mcget.h"
#include "rsa.h"
#include "sdp.h"
#include "sdpget.hpp"
#include "sessionstream.hpp"
#include "vbc_http.hpp"
#include "vbc_num.hpp"
#include "vbc_search.h"
#include "vbc_trace.h"
#include "vela/hex.hpp"
#include "vela/owner.hpp"
#include "xml.h"

namespace vela::vbc {

namespace {

constexpr char kMain[] = "vbc_main";

// Records the run's result code and sets the state to -1. Every fatal ending of a stage goes
// through here, so both fields always change together.
void end_run(boot_ctx *ctx, int code) {
  ctx->result = code;
  ctx->state = -1;
}

// Object version of a description: its o= session version as a clean decimal number, the whole
// 32-bit range.
bool sdp_version(const sdp_packet *sdp, std::int64_t &version) {
  std::uint32_t v = 0;
  if (!clean_u32(sdp->origin.session_version, v)) return false;
  // The version is widened to 64 bits so that every 32-bit value, 0xFFFFFFFF included, stays
  // distinct from the -1 that pdata uses for a version not yet recorded.
  version = v;
  return true;
}

// A stage's description has arrived: traced, and its object version read. When the version is not
// a number the run ends with -1 (`error` says so) and false is returned.
bool retrieved_version(boot_ctx *ctx, const char *stage, const char *error,
                       std::int64_t &version) {
  VBC_LOG(1, "[VBC::%s] SDP retrieved\n", stage);
  if (dbg(2)) sdp_print_pkt(ctx->sdp);
  if (sdp_version(ctx->sdp, version)) return true;
  VBC_ERR(1, kMain, "%s", error);
  end_run(ctx, VBC_ERR_REFUSED);
  return false;
}

}  // namespace

// Only an empty name is refused. The first character is read directly, so the pointer must not be
// null.
bool cfgname_ok(const char *name) { return name[0] != '\0'; }

std::string software_sdp_name(const char *name, std::string &why) {
  const std::string_view n(name);
  if (n.empty()) {
    why = "empty name";
    return {};
  }
  if (n[0] == '/') {
    why = "absolute path";
    return {};
  }
  // Walks the components between slashes. The `<=` bound also checks the last component: for
  // "a/../b" the components are "a", "..", "b" and the name is refused, while "a/b..c" passes
  // because its component is "b..c". When no slash remains, b becomes size+1 and the loop ends.
  for (std::size_t b = 0; b <= n.size();) {
    std::size_t e = n.find('/', b);
    if (e == std::string_view::npos) e = n.size();
    if (n.substr(b, e - b) == "..") {
      why = "'..' component";
      return {};
    }
    b = e + 1;
  }
  // The SDP file is one file of the working directory: '/' becomes '!'.
  std::string out(n);
  // For example, "lib/x.so" becomes "lib!x.so.sdp".
  for (char &c : out)
    if (c == '/') c = '!';
  out += ".sdp";
  // The limit is checked after the suffix is added, so a 252-character name (256 with ".sdp") is
  // refused.
  if (out.size() > 255) {  // NAME_MAX
    why = "name too long for an SDP file";
    return {};
  }
  return out;
}

void stage_serials(boot_ctx *ctx, pdata *pd) {
  VBC_LOG(1, "[VBC::SERIALS] Searching for SDP '%s'\n", "X-velaboot-serials");
  ctx->sdp = sdpget(ctx->mc_address, ctx->mc_port, ctx->sdp_timeout, "m", "X-velaboot-serials",
                    nullptr);
  // With no Serials description, the run falls back to unicast only when a unicast address is
  // configured; otherwise it ends with VBC_ERR_SDP.
  if (!ctx->sdp) {
    VBC_LOG(1, "[VBC::SERIALS] Failed to find Serials SDP\n");
    if (ctx->uc_address) {
      VBC_LOG(1, "[VBC::SERIALS] Unicast fallback activated\n");
      ctx->state = VBC_UNICAST;
    } else {
      end_run(ctx, VBC_ERR_SDP);
    }
    return;
  }
  std::int64_t version = 0;
  if (!retrieved_version(ctx, "SERIALS", "strtoul() failed on version number\n", version)) return;
  // SERIALS is skipped only when the version matches and an offset was kept. A matching version
  // with offset -1 still searches the carousel. A stored version of -1 never matches a real one.
  if (version == pd->serialsver && pd->offset >= 0) {
    VBC_LOG(1, "[VBC::SERIALS] Object has not changed since last session - jumping to SESSIONS\n");
    ctx->state = VBC_SESSIONS;
    return;
  }
  // This message appears only when a previous version was recorded, that is, on an update rather
  // than a first run.
  if (pd->serialsver >= 0)
    VBC_LOG(1, "[VBC::SERIALS] Object has changed since last session - update triggered\n");
  VBC_LOG(1, "[VBC::SERIALS] Searching SERIALS carousel for offset\n");
  int offset = -1;
  const int rc = ::serials(ctx->sdp, &offset, ctx);
  if (rc != 0) {
    VBC_LOG(1, "[VBC::SERIALS] Failed to find a matching serial\n");
    // An update detected during the download reruns this stage. A NOTFOUND result falls back to
    // unicast when an address exists. Any other code ends the run with that code.
    if (rc == VBC_ERR_UPDATED) {
      VBC_LOG(1, "[VBC::SERIALS] Object update during download detected - restarting SERIALS\n");
      sap_forget(ctx->sdp);  // the announcement heard is out of date
      ctx->state = VBC_SERIALS;
    } else if (rc == VBC_ERR_NOTFOUND && ctx->uc_address) {
      VBC_LOG(1, "[VBC::SERIALS] Unicast fallback triggered\n");
      ctx->state = VBC_UNICAST;
    } else {
      end_run(ctx, rc);
    }
    return;
  }
  pd->offset = offset;
  VBC_LOG(1, "[VBC::SERIALS] Offset '%d' acquired\n\n", pd->offset);
  // A new offset invalidates everything derived from the old one: setting both later versions to
  // -1 forces SESSIONS and CONFIG to download again, even if their versions happen to equal the
  // old ones.
  pd->serialsver = version;
  pd->sessionsver = -1;
  pd->configver = -1;
  ctx->state = VBC_SESSIONS;
}

void stage_sessions(boot_ctx *ctx, pdata *pd) {
  // SESSIONS needs the offset that SERIALS produces, so it sends control back there instead of
  // failing.
  if (pd->offset < 0) {
    VBC_LOG(1, "[VBC::SESSIONS] Offset is not set - running SERIALS first\n");
    ctx->state = VBC_SERIALS;
    return;
  }
  // 24 bytes is enough: "X-offset:" is 9 characters, a non-negative int has at most 10 digits, and
  // the terminator makes 20.
  char attr[24];
  std::snprintf(attr, sizeof attr, "X-offset:%d", pd->offset);
  VBC_LOG(1, "[VBC::SESSIONS] Searching for '%s' SDP with attribute '%s'\n", "X-velaboot-sessions",
          attr);
  ctx->sdp = sdpget(ctx->mc_address, ctx->mc_port, ctx->sdp_timeout, "ma", "X-velaboot-sessions",
                    attr, nullptr);
  if (!ctx->sdp) {
    VBC_LOG(1, "[VBC::SESSIONS] Failed to find Sessions SDP\n");
    if (ctx->uc_address) {
      VBC_LOG(1, "[VBC::SESSIONS] Unicast fallback activated\n\n");
      ctx->state = VBC_UNICAST;
    } else {
      VBC_LOG(1, "[VBC::SESSIONS] Unable to find a matching SDP description\n");
      end_run(ctx, VBC_ERR_SDP);
    }
    return;
  }
  std::int64_t version = 0;
  if (!retrieved_version(ctx, "SESSIONS", "strtoul() failed on version number\n", version)) return;
  // An unchanged Sessions object goes straight to CONFIG and skips DECRYPT. It relies on the
  // configuration name and aeshex kept in pd from the earlier run.
  if (version == pd->sessionsver) {
    VBC_LOG(1, "[VBC::SESSIONS] Object has not changed since last session - jumping to CONFIG\n");
    ctx->state = VBC_CONFIG;
    return;
  }
  if (pd->sessionsver >= 0)
    VBC_LOG(1, "[VBC::SESSIONS] Object has changed since last session - update triggered\n");
  VBC_LOG(1, "[VBC::SESSIONS] Searching SESSIONS carousel for sessionentry\n");
  const int rc = ::sessions(ctx->sdp, ctx, pd);
  if (rc != 0) {
    VBC_LOG(1, "[VBC::SESSIONS] Failed to find a matching sessionentry\n");
    // The failure handling is the same as in SERIALS: an update reruns the stage, NOTFOUND with an
    // address goes to unicast, and anything else ends the run.
    if (rc == VBC_ERR_UPDATED) {
      VBC_LOG(1, "[VBC::SESSIONS] Object update during download detected - restarting SESSIONS\n");
      sap_forget(ctx->sdp);  // the announcement heard is out of date
      ctx->state = VBC_SESSIONS;
    } else if (rc == VBC_ERR_NOTFOUND && ctx->uc_address) {
      VBC_LOG(1, "[VBC::SESSIONS] Unicast fallback enabled\n");
      ctx->state = VBC_UNICAST;
    } else {
      end_run(ctx, rc);
    }
    return;
  }
  VBC_LOG(1, "[VBC::SESSIONS] Sessionentry downloaded\n\n");
  pd->sessionsver = version;
  // Clearing configver forces the configuration to be downloaded again under the new entry's key.
  pd->configver = -1;
  pd->aeshex[0] = '\0';  // the new entry's key replaces the stored one in DECRYPT
  ctx->state = VBC_DECRYPT;
}

namespace layout = vela::sessions;
// A unicast entry is one list entry (serial, XOR key, AES key) followed by the configuration
// object name, laid out as in the Sessions stream.
constexpr std::size_t kEntryMax = layout::entry_size + layout::name_size;
// Ties the context's key buffers to the stream layout, so the fixed-size copies from the entry
// read exactly the spans the layout defines.
static_assert(sizeof(boot_ctx::xorkey) == layout::xor_size && sizeof(boot_ctx::aeskey) == layout::aes_size);

int read_unicast_entry(const char *path, boot_ctx *ctx, pdata *pd) {
  struct stat st {};
  // This failure returns before `refuse` exists, so the file is left in place when it cannot be
  // examined.
  if (lstat(path, &st) != 0) {
    VBC_LOG(1, "[VBC::UNICAST] Failed to retrieve sessionentry file stats\n");
    return VBC_ERR_FILE;
  }
  // Every ending after this point removes the entry file.
  const auto refuse = [&](int code) {
    unlink(path);
    return code;
  };
  // Only an oversized file is refused here; a shorter file is accepted.
  if (st.st_size > static_cast<off_t>(kEntryMax)) {
    VBC_LOG(1, "[VBC::UNICAST] Sessionentry is too big (%d > %d)\n", static_cast<int>(st.st_size),
            static_cast<int>(kEntryMax));
    return refuse(VBC_ERR_REFUSED);
  }
  // The extra byte and the zero fill mean that any bytes past the file's actual size read as zero.
  unsigned char entry[kEntryMax + 1] = {};
  {
    vela::unique_file f(std::fopen(path, "rb"));
    if (!f) {
      VBC_LOG(1, "[VBC::UNICAST] Failed to open sessionentry file\n");
      return refuse(VBC_ERR_FILE);
    }
    // An empty file is treated as a read failure, because fread with a size of 0 would not return
    // 1.
    if (st.st_size == 0 ||
        std::fread(entry, static_cast<std::size_t>(st.st_size), 1, f.get()) != 1) {
      VBC_LOG(1, "[VBC::UNICAST] Failed to read sessionentry\n");
      return refuse(VBC_ERR_FILE);
    }
  }
  // The entry's leading serial, read big-endian, must equal this box's serial number.
  if (vela::sessions::get_be32(entry) != ctx->serialno) {
    VBC_LOG(1, "[VBC::UNICAST] Sessionentry does not belong to this box!\n");
    return refuse(VBC_ERR_REFUSED);
  }
  std::memcpy(ctx->xorkey, entry + layout::serial_size, sizeof ctx->xorkey);
  if (dbg(3)) {
    char text[512];
    rsa_xor_to_string(ctx->xorkey, text, 512);
    trace_printf_pre(" >> XOR: %s\n", text);
  }
  std::memcpy(ctx->aeskey, entry + layout::serial_size + layout::xor_size, sizeof ctx->aeskey);
  // The name is copied up to one byte short of pd's buffer and always terminated there, whatever
  // the entry holds.
  std::memcpy(pd->cfgname, entry + layout::entry_size, sizeof pd->cfgname - 1);
  pd->cfgname[sizeof pd->cfgname - 1] = '\0';
  VBC_LOG(3, " >> Congfiguration object name: '%s'\n", pd->cfgname);
  // Besides being non-empty, the name must have its terminator in the last byte of its field. The
  // log message shows "unterminated" for a non-empty name and "empty" otherwise.
  if (!cfgname_ok(pd->cfgname) || entry[layout::entry_size + layout::name_size - 1] != '\0') {
    VBC_LOG(1, "[VBC::UNICAST] Sessionentry refused: %s configuration object name\n",
            pd->cfgname[0] ? "unterminated" : "empty");
    return refuse(VBC_ERR_REFUSED);
  }
  VBC_LOG(1, "[VBC::UNICAST] Sessionentry successfully parsed\n\n");
  // A failed removal is only logged; the entry still counts as parsed.
  if (unlink(path) != 0) VBC_LOG(1, "[VBC::UNICAST] Failed to unlink '%s'\n", path);
  return 0;
}

void stage_unicast(boot_ctx *ctx, pdata *pd) {
  static const char entry_file[] = "entry.tmp";
  // A unicast boot never reuses or keeps the run state.
  pdata_reset(pd);
  unlink(VBC_PDATA_FILE);
  const std::string url =
      std::string("http://") + ctx->uc_address + "/BoxAdmin/" + ctx->serial + ".uni";
  VBC_LOG(1, "[VBC::UNICAST] Sending unicast boot request to VBS\n");
  std::string why;
  // Every fetch failure ends the run with VBC_ERR_REFUSED; the reason is traced only at level 3.
  if (http_fetch(url, entry_file, kEntryMax, 20, why) != 0) {
    VBC_LOG(1, "[VBC::UNICAST] Unicast request failed\n");
    VBC_LOG(3, " >> %s: %s\n", url.c_str(), why.c_str());
    end_run(ctx, VBC_ERR_REFUSED);
    return;
  }
  VBC_LOG(1, "[VBC::UNICAST] Sessionentry received - parsing\n");
  if (const int rc = read_unicast_entry(entry_file, ctx, pd); rc != 0) {
    end_run(ctx, rc);
    return;
  }
  ctx->state = VBC_DECRYPT;
}

void stage_decrypt(boot_ctx *ctx, pdata *pd) {
  VBC_LOG(3, "[VBC::DECRYPT] Unscrambling private RSA key... ");
  rsa_key key{};
  // Rebuilds the private RSA key from ctx->rsakey, unscrambled with the XOR key taken from the
  // session entry.
  if (rsa_string_to_private_key(&key, ctx->rsakey, ctx->xorkey, 64) != 0) {
    VBC_LOG(3, "Failed!\n");
    // The key is released on the failure path as well as after decryption.
    rsa_free_private_key(&key);
    end_run(ctx, VBC_ERR_REFUSED);
    return;
  }
  VBC_LOG(3, "OK\n");
  // The code reads the plaintext from ctx->aeskey afterwards. Only a 20-byte result is accepted,
  // and just its first 16 bytes form the AES key.
  const int n = rsa_private_decrypt(&key, ctx->aeskey, 128);
  rsa_free_private_key(&key);
  if (n != 20) {
    VBC_LOG(3, "Failed!\n");
    end_run(ctx, VBC_ERR_REFUSED);
    return;
  }
  // Each byte becomes two uppercase hex digits, for example 0x0A becomes "0A". A size of 3 leaves
  // room for the terminator, which the next pair overwrites. The 32-character result is the length
  // CONFIG checks for.
  for (int i = 0; i < 16; ++i) std::snprintf(pd->aeshex + 2 * i, 3, "%02X", ctx->aeskey[i]);
  VBC_LOG(1, "[VBC::DECRYPT] AES: %s\n", pd->aeshex);
  ctx->state = VBC_CONFIG;
}

namespace {

}  // namespace

void stage_config(boot_ctx *ctx, pdata *pd) {
  // CONFIG can be reached from SESSIONS without DECRYPT, so it checks here that pd still holds
  // both the name and a complete hex key.
  if (!cfgname_ok(pd->cfgname) || std::strlen(pd->aeshex) != 32) {
    VBC_ERR(1, kMain, "*** No configuration object name or AES key known\n");
    end_run(ctx, VBC_ERR_REFUSED);
    return;
  }
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) {
    const int hi = vela::hex::digit(pd->aeshex[2 * i]);
    const int lo = vela::hex::digit(pd->aeshex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      VBC_ERR(1, kMain, "*** Error converting AES from hex to bin\n");
      end_run(ctx, VBC_ERR_REFUSED);
      return;
    }
    // For example, "0A" gives hi 0 and lo 10, so the byte is 0x0A. Any character that is not a hex
    // digit ends the run.
    key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  VBC_LOG(1, "[VBC::CONFIG] Searching for '%s' SDP with name '%s'\n", "X-velaboot-config",
          pd->cfgname);
  ctx->sdp = sdpget(ctx->mc_address, ctx->mc_port, ctx->sdp_timeout, "sm", pd->cfgname,
                    "X-velaboot-config", nullptr);
  if (!ctx->sdp) {
    VBC_ERR(1, kMain, "[VBC::CONFIG] Failed to find SDP\n");
    end_run(ctx, VBC_ERR_SDP);
    return;
  }
  std::int64_t version = 0;
  if (!retrieved_version(ctx, "CONFIG", "Trouble running strtoul() on version number\n", version)) return;
  // An unchanged configuration finishes the run successfully and skips SOFTWARE.
  if (version == pd->configver) {
    VBC_LOG(1, "[VBC::CONFIG] Configuration object has not changed\n"
               "[VBC::CONFIG] No update needed - exiting\n");
    ctx->result = 0;
    ctx->state = VBC_FINISH;
    return;
  }
  if (pd->configver >= 0)
    VBC_LOG(1, "[VBC::CONFIG] Object has changed since last session - update triggered\n");
  VBC_LOG(1, "[VBC::CONFIG] Downloading configuration file\n");
  const int rc = getfile(ctx->sdp, "config.enc", "X-velaboot-config");
  if (rc != 0) {
    VBC_LOG(1, "[VBC::CONFIG] Failed to download configuration file\n");
    if (rc == VBC_ERR_UPDATED) {
      VBC_LOG(1, "[VBC::CONFIG] Object update during download detected - restarting CONFIG\n");
      sap_forget(ctx->sdp);  // the announcement heard is out of date
      // A detected update reruns CONFIG with a fresh announcement. Any other download failure ends
      // the run with the download's code.
      ctx->state = VBC_CONFIG;
    } else {
      end_run(ctx, rc);
    }
    return;
  }
  VBC_LOG(1, "[VBC::CONFIG] Decrypting file... ");
  const int dec = cbcdecode("config.enc", "config.xml", key, 16);
  // The binary key is wiped as soon as decryption has used it, whether or not decryption
  // succeeded.
  explicit_bzero(key, sizeof key);
  if (dec < 0) {
    VBC_LOG(1, "Failed\n");
    end_run(ctx, VBC_ERR_REFUSED);
    return;
  }
  VBC_LOG(1, "OK\n[VBC::CONFIG] Configuration file downloaded and decrypted\n\n");
  if (unlink("config.enc") != 0)
    VBC_LOG(1, "[VBC::CONFIG] Warning! Failed to unlink '%s'\n", "config.enc");
  // The version is recorded only after a successful decryption, so a failed run downloads the
  // configuration again next time.
  pd->configver = version;
  ctx->state = VBC_SOFTWARE;
}

void stage_software(boot_ctx *ctx, pdata *pd) {
  (void)pd;
  vbc_xml_file *list = vbc_xml_get_filelist("config.xml");
  if (!list) {
    VBC_LOG(1, "[VBC::SOFTWARE] Filelist request to parser failed\n");
    end_run(ctx, VBC_ERR_REFUSED);
    return;
  }
  struct ListOwner {
    vbc_xml_file *&l;
    // Frees the file list on every return from this stage, including the early error returns
    // inside the loop.
    ~ListOwner() { vbc_xml_free_filelist(&l); }
  } owner{list};
  VBC_LOG(1, "[VBC::SOFTWARE] Searching for software SDPs\n");
  // The list ends at the first entry with a null name.
  for (const vbc_xml_file *f = list; f->name; ++f) {
    std::string why;
    const std::string file = software_sdp_name(f->name, why);
    // A name that cannot safely be turned into a file name ends the run before any search is made
    // for it.
    if (file.empty()) {
      VBC_LOG(1, "[VBC::SOFTWARE] Refusing software name '%s' (%s)\n", f->name, why.c_str());
      end_run(ctx, VBC_ERR_FILE);
      return;
    }
    ctx->sdp = sdpget(ctx->mc_address, ctx->mc_port, ctx->sdp_timeout, "sm", f->name,
                      "X-velaboot-software", nullptr);
    if (!ctx->sdp) {
      VBC_LOG(1, "[Software] Unable to find a matching SDP description\n");
      end_run(ctx, VBC_ERR_SDP);
      return;
    }
    if (sdp2file(file.c_str(), ctx->sdp) != 0) {
      VBC_LOG(1, "[VBC::SOFTWARE] Failed to write SDP to disk\n");
      end_run(ctx, VBC_ERR_FILE);
      return;
    }
    if (dbg(2)) sdp_print_pkt(ctx->sdp);
    // Each description is freed after it is written, and ctx->sdp is cleared so the context never
    // keeps a pointer to a freed packet.
    sdp_free_pkt(ctx->sdp);
    ctx->sdp = nullptr;
  }
  VBC_LOG(1, "[VBC::SOFTWARE] All software SDPs retrieved and written to disk\n\n");
  ctx->result = 0;
  ctx->state = VBC_FINISH;
}

}  // namespace vela::vbc
