#include "tools/mkdist_set.h"

#include <algorithm>
#include <cstdio>

namespace mkdist {

namespace {

// A small deterministic generator, so that every run makes the same set.
class Noise {
 public:
  explicit Noise(const std::string& seed) {
    for (const char c : seed) state_ = (state_ ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 33);
  }

 private:
  uint64_t state_ = 1469598103934665603ull;
};

struct FontSample {
  const char* name;
  size_t size_bytes;
};

// The fonts of FONTS.FNT, in library order.
const FontSample kFonts[] = {
    {"SERIF08", 1152},  {"SERIF10", 1536},  {"SERIF10B", 1600}, {"SERIF10I", 1568},
    {"SERIF12", 1920},  {"SERIF12B", 2016}, {"SERIF14B", 2560}, {"SERIF18B", 3840},
    {"SANS08", 1088},   {"SANS10", 1472},   {"SANS10B", 1536},  {"SANS12", 1856},
    {"SANS12B", 1952},  {"SANS14", 2432},   {"SANS24B", 4992},  {"MONO10", 1280},
    {"MONO12", 1408},   {"MONO12B", 1472},  {"MONO17C", 1024},  {"MONO10I", 1312},
    {"SCRIPT12", 2240}, {"SCRIPT14", 2752}, {"LINE08", 1024},   {"LINE10", 1088},
    {"DRAFT10", 1024},  {"DRAFT12", 1088},  {"NLQ10", 1664},    {"NLQ12", 1792},
    {"TITLE24B", 5120}, {"TITLE30B", 6144}, {"MATH10", 1344},   {"GREEK10", 1376},
    {"OCR-B10", 1216},  {"BAR39", 1024},    {"BOX12", 1024},    {"SYMBOL10", 1248},
    {"POSTER48", 7168}, {"PICA10", 1184},
};

struct PrinterSample {
  const char* name;
  const char* model;  // the '.NAME' member
  std::vector<const char*> fonts;
};

const PrinterSample kPrinters[] = {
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

std::string font_bytes(const FontSample& font, size_t factor) {
  // A small header a font loader could check, then the glyph bitmaps.
  std::string head = "WLFONT1 " + std::string(font.name) + "\x1a";
  return head + binary_bytes(font.name, font.size_bytes * factor - head.size());
}

File fonts_library(size_t factor) {
  File f;
  f.name = "FONTS.FNT";
  f.library = true;
  for (const FontSample& font : kFonts) f.members.push_back({font.name, font_bytes(font, factor)});
  return f;
}

File printer_library(const PrinterSample& printer) {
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

// Every disk fits a 360K diskette with room to spare (the fullest takes 279
// of its 354 clusters), so the same files serve the folders and both sets of
// diskette images. The large lexicon is in two parts, LARGELX1.MST and
// LARGELX2.MST; the small one, SMALLEX.MST, is a quarter of its size.
std::vector<Disk> sample_set(const SetScale& scale) {
  const SetScale sample;
  const bool large = scale.program_bytes != sample.program_bytes || scale.font_factor != 1;
  // A larger install disk is a folder of its files' size and some room.
  const size_t fonts = 80 * 1024 * scale.font_factor;
  const std::string room = std::to_string((scale.program_bytes + fonts) / (1 << 20) + 2) + "M";
  Disk install{"install", "LOOMS-PC", large ? room : "1.2M", {}};
  install.files.push_back(fonts_library(std::max<size_t>(scale.font_factor, 1)));
  for (const PrinterSample& printer : kPrinters) install.files.push_back(printer_library(printer));
  for (const char* doctype : kDocTypes)
    install.files.push_back(plain(doctype, doctype_bytes(doctype)));
  install.files.push_back(plain("WORDLOOM.DEF", "[defaults]\r\n" + text_bytes("DEF", 3000)));
  install.files.push_back(plain("WORDLOOM.FMT", "[formats]\r\n" + text_bytes("FMT", 4200)));
  install.files.push_back(plain("WORDLOOM.KEY", binary_bytes("KEY", 2048)));
  install.files.push_back(plain("WORDLOOM.PCD", binary_bytes("PCD", 1536)));
  install.files.push_back(plain("LOOMS-PC.HLP", text_bytes("HLP", 20000)));
  install.files.push_back(plain("LOOMS-PC.MSG", text_bytes("MSG", 12000)));
  install.files.push_back(plain("LOOMS-PC.OVL", "MZ" + binary_bytes("OVL", 32766)));
  install.files.push_back(plain(
      "LOOMS-PC.EXE", "MZ" + binary_bytes("EXE", std::max<size_t>(scale.program_bytes, 2) - 2)));
  install.files.push_back(plain("CONFIG.SYS", "FILES=20\r\nBUFFERS=15\r\n"));

  Disk speller1{"speller1", "SPELLER1", "1.2M", {}};
  speller1.files.push_back(plain("LARGELX1.MST", binary_bytes("LARGELX1", 245760)));

  Disk speller2{"speller2", "SPELLER2", "1.2M", {}};
  speller2.files.push_back(plain("LARGELX2.MST", binary_bytes("LARGELX2", 147456)));
  speller2.files.push_back(plain("SMALLEX.MST", binary_bytes("SMALLEX", 98304)));
  speller2.files.push_back(plain("LARGELEX.RAM", binary_bytes("LARGELEX.RAM", 24576)));
  speller2.files.push_back(plain("SMALLEX.RAM", binary_bytes("SMALLEX.RAM", 12288)));
  speller2.files.push_back(plain("WORDLOOM.USR", text_bytes("USR", 2048)));

  return {install, speller1, speller2};
}

}  // namespace mkdist
