// vbc_xml: prints parts of the box's XML download descriptor for the installation scripts: the
// configuration parameters, the file list, the revision, or an add-on list in XML.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "trace.h"
#include "xml.h"

namespace {

constexpr std::size_t name_max = 255;  // longest file name the program handles
using name_buffer = std::array<char, name_max + 1>;

void usage() {
  trace_printf_pre("usage: vbc_xml [--config] [--filelist] [--revision] [--addonlist] config.xml\n");
}

// The name with every "/" replaced by "!", as the boot client names the file's SDP.
void replaceDelimiter(const char *name, name_buffer &out) {
  std::size_t i = 0;
  for (; name[i] && i < name_max; ++i) out[i] = name[i] == '/' ? '!' : name[i];
  out[i] = '\0';
}

// The part of the name after its last "/".
const char *baseName(const char *name) {
  const char *slash = std::strrchr(name, '/');
  return slash ? slash + 1 : name;
}

const char *or_empty(const char *s) { return s ? s : ""; }

// The list's names must fit the program's name buffers; a longer one is refused, not cut.
bool names_fit(const vbc_xml_file *list) {
  for (; list->name; ++list) {
    if (std::strlen(list->name) > name_max) {
      std::fprintf(stderr, "vbc_xml: file name longer than %zu characters: %s\n", name_max,
                   list->name);
      return false;
    }
  }
  return true;
}

// Text for an XML element: the reader has decoded the descriptor's entities, so they are
// written again here.
std::string escaped(const char *s) {
  std::string out;
  for (; s && *s; ++s) {
    switch (*s) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += *s;
    }
  }
  return out;
}

int finish_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::perror("vbc_xml: writing the output");
    return 1;
  }
  return 0;
}

int print_filelist(const char *path) {
  vbc_xml_file *list = vbc_xml_get_filelist(path);
  if (!list) return 1;
  int status = 1;
  if (names_fit(list)) {
    name_buffer name;
    for (const vbc_xml_file *f = list; f->name; ++f) {
      replaceDelimiter(f->name, name);
      std::printf("%s %s %s %s\n", name.data(), or_empty(f->size), or_empty(f->md5),
                  or_empty(f->type));
    }
    status = finish_output();
  }
  vbc_xml_free_filelist(&list);
  return status;
}

int print_addonlist(const char *path) {
  char revision[VBC_XML_TEXT_MAX] = "";
  char key[VBC_XML_TEXT_MAX] = "";
  if (int r = vbc_xml_get_revision(path, revision); r != 0) return r;
  if (int r = vbc_xml_get_sw_key(path, key); r != 0) return r;
  // A descriptor without a software key, or with a revision or key too long to copy, gives the
  // element empty: the scripts take the list whole and rely on the exit status 0.
  vbc_xml_file *list = vbc_xml_get_filelist(path);
  if (!list) return 1;
  if (!names_fit(list)) {
    vbc_xml_free_filelist(&list);
    return 1;
  }
  auto is_module = [](const vbc_xml_file *f) { return std::strncmp(or_empty(f->type), "module", 6) == 0; };
  int count = 0;
  for (const vbc_xml_file *f = list; f->name; ++f) count += is_module(f);
  std::printf("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n");
  std::printf("<addonlist count=\"%d\"><version>\n", count);
  std::printf("<type>VelaOne</type>\n");
  std::printf("</version>\n");
  std::printf("<addon-key type=\"AES\">%s</addon-key><file>\n", escaped(key).c_str());
  std::printf("<revision>%s</revision>\n", escaped(revision).c_str());
  for (const vbc_xml_file *f = list; f->name; ++f) {
    if (!is_module(f)) continue;
    std::printf("<from>%s</from>\n", escaped(f->name).c_str());
    std::printf("<to>%s</to>\n", escaped(baseName(f->name)).c_str());
    std::printf("<size>%s</size>\n", escaped(f->size).c_str());
    std::printf("<crc>00000</crc>\n");
    std::printf("<md5>%s</md5>\n", escaped(f->md5).c_str());
    std::printf("<moddate>%s</moddate>\n", escaped(f->moddate).c_str());
  }
  std::printf("</file>\n");
  std::printf("</addonlist>\n");
  vbc_xml_free_filelist(&list);
  return finish_output();
}

}  // namespace

int main(int argc, char **argv) {
  trace_init(argc, argv);
  std::vector<const char *> args;  // trace specifications ("+...") are trace_init's
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '+') args.push_back(argv[i]);
  if (args.size() != 2) {
    usage();
    return 1;
  }
  const std::string_view option = args[0];
  const char *path = args[1];
  if (option == "--config") return vbc_xml_print_vela_conf(path);
  if (option == "--revision") return vbc_xml_print_revision(path);
  if (option == "--filelist") return print_filelist(path);
  if (option == "--addonlist") return print_addonlist(path);
  usage();
  return 1;
}
