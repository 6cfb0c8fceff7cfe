#include "tools/mkdist_set.h"

#include <cstdio>

namespace mkdist {

namespace {

// A small deterministic generator, so that every run makes the same set.
class Noise {
 public:
  explicit Noise(const std::string& seed) {
    for (unsigned char c : seed) state_ = (state_ ^ c) * 1099511628211ull;
  }
  uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 33);
  }

 private:
  uint64_t state_ = 1469598103934665603ull;
};

struct FontSpec {
  const char* name;
  size_t size_bytes;
};

// The fonts of FONTS.FNT, in library order.
const FontSpec kFonts[] = {
    {"SERIF08", 2304},   {"SERIF10", 3072},   {"SERIF10B", 3200}, {"SERIF10I", 3136},
    {"SERIF12", 3840},   {"SERIF12B", 4032},  {"SERIF14B", 5120}, {"SERIF18B", 7680},
    {"SANS08", 2176},    {"SANS10", 2944},    {"SANS10B", 3072},  {"SANS12", 3712},
    {"SANS12B", 3904},   {"SANS14", 4864},    {"SANS24B", 9984},  {"MONO10", 2560},
    {"MONO12", 2816},    {"MONO12B", 2944},   {"MONO17C", 2048},  {"MONO10I", 2624},
    {"SCRIPT12", 4480},  {"SCRIPT14", 5504},  {"LINE08", 1536},   {"LINE10", 1792},
    {"DRAFT10", 1280},   {"DRAFT12", 1408},   {"NLQ10", 3328},    {"NLQ12", 3584},
    {"TITLE24B", 10240}, {"TITLE30B", 12288}, {"MATH10", 2688},   {"GREEK10", 2752},
    {"OCR-B10", 2432},   {"BAR39", 1664},     {"BOX12", 1920},    {"SYMBOL10", 2496},
    {"POSTER48", 14336}, {"PICA10", 2368},
};

struct PrinterSpec {
  const char* name;
  const char* model;  // the '.NAME' member
  std::vector<const char*> fonts;
};

const PrinterSpec kPrinters[] = {
    {"DAISY", "Daisy wheel printer, 10 and 12 pitch", {"PICA10", "MONO12", "MONO10I"}},
    {"DOT9PIN", "9-pin dot matrix printer", {"DRAFT10", "DRAFT12", "NLQ10", "LINE08", "BOX12"}},
    {"DOT24PIN",
     "24-pin dot matrix printer",
     {"DRAFT10", "NLQ10", "NLQ12", "SERIF10", "SANS10", "MONO17C", "BOX12"}},
    {"WIDEDOT", "Wide-carriage dot matrix printer", {"DRAFT10", "DRAFT12", "LINE08", "LINE10"}},
    {"INKJET",
     "Ink jet printer",
     {"SERIF10", "SERIF12", "SANS10", "SANS12", "MONO10", "SCRIPT12", "SYMBOL10"}},
    {"COLORJET",
     "Colour ink jet printer",
     {"SERIF10", "SERIF10B", "SANS10", "SANS12B", "TITLE24B", "POSTER48"}},
    {"LASER",
     "Laser printer, 300 dpi",
     {"SERIF08", "SERIF10", "SERIF10B", "SERIF10I", "SERIF12", "SERIF12B", "SERIF14B", "SANS08",
      "SANS10", "SANS10B", "SANS12", "SANS14", "MONO10", "MONO12", "MONO12B", "SYMBOL10"}},
    {"LASER2",
     "Laser printer with font cartridges",
     {"SERIF10", "SERIF12", "SERIF18B", "SANS12B", "SANS24B", "MONO10", "TITLE24B", "TITLE30B",
      "MATH10", "GREEK10"}},
    {"THERMAL", "Thermal transfer printer", {"LINE08", "MONO10", "OCR-B10", "BAR39"}},
    {"PLOTTER", "Pen plotter", {"LINE10", "SCRIPT14", "POSTER48"}},
};

const char* const kDocTypes[] = {"LETTER.DTP", "MEMO.DTP", "REPORT.DTP", "LABELS.DTP"};

File plain(const std::string& name, std::string bytes) {
  File f;
  f.name = name;
  f.bytes = std::move(bytes);
  return f;
}

std::string font_bytes(const FontSpec& font) {
  // A small header a font loader could check, then the glyph bitmaps.
  std::string head = "WLFONT1 " + std::string(font.name) + "\x1a";
  return head + binary_bytes(font.name, font.size_bytes - head.size());
}

File fonts_library() {
  File f;
  f.name = "FONTS.FNT";
  f.library = true;
  for (const FontSpec& font : kFonts) f.members.push_back({font.name, font_bytes(font)});
  return f;
}

File printer_library(const PrinterSpec& printer) {
  File f;
  f.name = std::string(printer.name) + ".PRT";
  f.library = true;
  f.members.push_back({".NAME", std::string(printer.model) + "\r\n"});
  f.members.push_back({".INIT",
                       "\x1b@\x1b"
                       "2" +
                           binary_bytes(std::string(printer.name) + ".INIT", 30)});
  for (const char* font : printer.fonts) {
    // The printer's width table for the font: one byte per character.
    f.members.push_back({font, binary_bytes(std::string(printer.name) + font, 224)});
  }
  f.members.push_back({".RESET", "\x1b@"});
  return f;
}

std::string doctype_bytes(const std::string& name) {
  std::string base = name.substr(0, name.find('.'));
  return "[document " + base + "]\r\nmargins=10,70\r\nspacing=1\r\n" + text_bytes(name, 1200);
}

}  // namespace

std::string text_bytes(const std::string& seed, size_t n) {
  static const char* const kSyllables[] = {"lo", "om", "wo", "rd", "ta", "ne", "ri", "sa",
                                           "ve", "mo", "ki", "du", "pe", "la", "ga", "tor"};
  Noise noise(seed);
  std::string out;
  out.reserve(n + 16);
  size_t line = 0;
  while (out.size() < n) {
    int parts = 1 + static_cast<int>(noise.next() % 4);
    for (int i = 0; i < parts; ++i) out += kSyllables[noise.next() % 16];
    line += static_cast<size_t>(parts) * 2 + 1;
    if (line > 64) {
      out += "\r\n";
      line = 0;
    } else {
      out += ' ';
    }
  }
  out.resize(n);
  return out;
}

std::string binary_bytes(const std::string& seed, size_t n) {
  Noise noise(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(noise.next() & 0xff);
  return out;
}

std::vector<Disk> sample_set() {
  Disk install{"install", "LOOMS-PC", "1.2M", {}};
  install.files.push_back(fonts_library());
  for (const PrinterSpec& printer : kPrinters) install.files.push_back(printer_library(printer));
  for (const char* doctype : kDocTypes)
    install.files.push_back(plain(doctype, doctype_bytes(doctype)));
  install.files.push_back(plain("WORDLOOM.DEF", "[defaults]\r\n" + text_bytes("DEF", 3000)));
  install.files.push_back(plain("WORDLOOM.FMT", "[formats]\r\n" + text_bytes("FMT", 4200)));
  install.files.push_back(plain("WORDLOOM.KEY", binary_bytes("KEY", 2048)));
  install.files.push_back(plain("WORDLOOM.PCD", binary_bytes("PCD", 1536)));
  install.files.push_back(plain("LOOMS-PC.HLP", text_bytes("HLP", 30000)));
  install.files.push_back(plain("LOOMS-PC.MSG", text_bytes("MSG", 20000)));
  install.files.push_back(plain("LOOMS-PC.OVL", "MZ" + binary_bytes("OVL", 51198)));
  install.files.push_back(plain("LOOMS-PC.EXE", "MZ" + binary_bytes("EXE", 153598)));
  install.files.push_back(plain("CONFIG.SYS", "FILES=20\r\nBUFFERS=15\r\n"));

  Disk speller1{"speller1", "SPELLER1", "1.2M", {}};
  speller1.files.push_back(plain("LARGELX1.MST", binary_bytes("LARGELX1", 307200)));

  Disk speller2{"speller2", "SPELLER2", "1.2M", {}};
  speller2.files.push_back(plain("LARGELX2.MST", binary_bytes("LARGELX2", 225280)));
  speller2.files.push_back(plain("SMALLEX.MST", binary_bytes("SMALLEX", 204800)));
  speller2.files.push_back(plain("LARGELEX.RAM", binary_bytes("LARGELEX.RAM", 40960)));
  speller2.files.push_back(plain("SMALLEX.RAM", binary_bytes("SMALLEX.RAM", 20480)));
  speller2.files.push_back(plain("WORDLOOM.USR", text_bytes("USR", 2048)));

  return {install, speller1, speller2};
}

}  // namespace mkdist
