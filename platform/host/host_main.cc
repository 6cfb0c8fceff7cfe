#include "platform/host/host_main.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "platform/host/config.h"
#include "platform/host/host_session.h"
#include "platform/terminal/batch_terminal.h"

namespace platform {

namespace {

std::string drive_name(int drive) {
  return std::string(1, static_cast<char>('A' + drive)) + ":";
}

// What a medium can still take, as the status line shows it too.
std::string space_text(const Medium& m) {
  if (m.write_protected()) return "write-protected";
  const int64_t free_bytes = m.free_bytes();
  return free_bytes < 0 ? "no size limit" : shown_size(free_bytes) + " free";
}

// Where a medium is; a long name is cut in its middle, a new image's note
// stays whole.
std::string where_text(const Medium& m) {
  std::string name = m.describe();
  const std::string note = kNewImageNote;
  if (name.size() > note.size() &&
      name.compare(name.size() - note.size(), note.size(), note) == 0) {
    return shown_value(name.substr(0, name.size() - note.size())) + note;
  }
  return shown_value(name);
}

// One medium of the map: its place, label, free space and where it is.
std::string medium_line(Medium& m, int index, int count) {
  std::string line = "  ";
  if (count > 1) line += std::to_string(index + 1) + "/" + std::to_string(count) + "  ";
  std::string label = m.label().empty() ? "(no label)" : m.label();
  label.resize(12, ' ');
  line += label;
  std::string space = space_text(m);
  space.resize(std::max<size_t>(15, space.size() + 1), ' ');
  const std::string format = m.format();
  return line + space + where_text(m) + (format.empty() ? "" : ": " + format) + "\n";
}

std::string drive_map(Machine& machine, const ProgramInfo& info) {
  std::string text;
  for (int drive = 0; drive < 26; ++drive) {
    const int count = machine.media_count(drive);
    if (count == 0) continue;
    text += "  " + drive_name(drive);
    if (count > 1) {
      text += " " + std::to_string(count) + " media, changed with Alt+" +
              std::string(1, static_cast<char>('A' + drive)) + " (or Esc, then " +
              std::string(1, static_cast<char>('A' + drive)) + ")";
    }
    if (count == 1) {
      text += medium_line(*machine.medium_at(drive, 0), 0, 1);
      continue;
    }
    text += "\n";
    for (int i = 0; i < count; ++i) {
      text += "    " + medium_line(*machine.medium_at(drive, i), i, count);
    }
  }
  text += "  The current drive is " + drive_name(machine.current_drive()) + "\n";
  if (info.asks_for.empty()) return text;
  text += "\n" + std::string(info.name) + " asks for these media in drive " +
          drive_name(info.asks_in) + " by their labels:\n";
  for (const std::string& label : info.asks_for) {
    std::string where = "missing: no medium of " + drive_name(info.asks_in) + " has this label";
    for (int i = 0; i < machine.media_count(info.asks_in); ++i) {
      if (machine.medium_at(info.asks_in, i)->label() == label) {
        where = "medium " + std::to_string(i + 1) + " of " + drive_name(info.asks_in);
        break;
      }
    }
    std::string name = label;
    name.resize(12, ' ');
    text += "  " + name + where + "\n";
  }
  return text;
}

}  // namespace

std::string help_text(const ProgramInfo& info, char** envp, bool* settings_good) {
  std::string asks = " --help";
  for (const std::string& word : info.help_words) asks += " | " + word;
  std::string text = "usage: " + std::string(info.usage) + "\n       " + info.name + asks +
                     " | --version\n\n" + info.summary + "\n";
  text += "Settings (environment variables):\n";
  for (const Setting& s : settings()) {
    std::string name = s.shown;
    name.resize(28, ' ');
    std::string meaning = s.meaning;
    for (size_t at = meaning.find('\n'); at != std::string::npos; at = meaning.find('\n', at + 1)) {
      meaning.insert(at + 1, std::string(30, ' '));
    }
    text += "  " + name + meaning + "\n";
  }
  text += "\nOptions of a medium (after its folder or image):\n";
  for (const MediumOption& o : medium_options()) {
    std::string name =
        std::string(":") + o.name + (o.value != nullptr ? std::string("=") + o.value : "");
    name.resize(28, ' ');
    text += "  " + name + o.meaning + "\n";
  }
  text +=
      "\nMedia: a host folder; a disk image with a FAT12, FAT16 or FAT32 volume, bare\n"
      "or in the first partition of an MBR, as a raw file or a fixed or dynamic VHD;\n"
      "a diskette image in an archival format (ImageDisk, TeleDisk, CopyQM, CFI and\n"
      "more), known by its content and written back in its format where that can\n"
      "be done, else write-protected; an archive (ZIP, 7z, tar, compressed or not),\n"
      "each disk image in it one write-protected medium in name order, or, holding\n"
      "no image, its files as one; a name with *, ? or [...] that is no file: the\n"
      "files it matches, in name order. For example:\n"
      "  DOS_DRIVE_A='disks/*.imd'         three ImageDisk diskettes (Alt+A swaps)\n"
      "  DOS_DRIVE_A=wordloom.zip          the diskette images inside the ZIP\n"
      "  DOS_DRIVE_C=hd.vhd:new=40M        a new dynamic VHD hard disk\n"
      "  DOS_DRIVE_C=fat32.img             a FAT32 volume (mkfs.fat -F 32)\n";
  text +=
      "\nFormats of :new=: a diskette of 160K, 180K, 320K, 360K, 720K, 1.2M, 1.44M or\n"
      "2.88M, or a hard disk of 1M to 2047M (one partition; FAT12 below 16M, FAT16\n"
      "from there; a dynamic VHD when the name ends in .vhd).\n";
  text +=
      "\nKeys: Alt and a drive letter puts that drive's next medium in (Esc, then the\n"
      "letter within two seconds, does the same); F12 changes the medium of the\n"
      "drive the program last used. The status line under the screen shows which\n"
      "medium is in each such drive; in a window of exactly 25 rows it is in the\n"
      "title, and a swap shows it over the bottom row for two seconds.\n";
  text +=
      "\nExit status: 0 done, 1 a failure or a bad setting, 2 ended by Abort at a DOS\n"
      "error prompt, 130 ended by Ctrl-C.\n";
  text += "\nDrives the environment gives now:\n";
  BatchTerminal quiet(nullptr, nullptr);
  Machine machine(quiet);
  std::string error;
  const bool good = configure_from_environment(machine, envp, &error, NewImages::kPreview);
  if (good) {
    text += drive_map(machine, info);
  } else {
    text += "  none: " + error + "\n";
  }
  if (settings_good != nullptr) *settings_good = good;
  return text;
}

std::string host_option(const ProgramInfo& info, int argc, char** argv) {
  if (argc != 2 || argv[1] == nullptr) return "";
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0) {
    return argv[1];
  }
  for (const std::string& word : info.help_words) {
    if (word == argv[1]) return "--help";
  }
  return "";
}

int host_main(const ProgramInfo& info, int argc, char** argv, char** envp,
              const std::function<void(Machine&)>& run) {
  const std::string option = host_option(info, argc, argv);
  if (option == "--version") {
    std::printf("%s %s\n", info.name, kVersion);
    return 0;
  }
  if (option == "--help") {
    bool good = false;
    std::fputs(help_text(info, envp, &good).c_str(), stdout);
    return good ? 0 : 1;
  }
  return host_main(info.name, envp, run);
}

int host_main(const char* program, char** envp, const std::function<void(Machine&)>& run) {
  std::unique_ptr<Terminal> terminal = make_host_terminal();
  install_signal_handlers(*terminal);
  Machine machine(*terminal);
  machine.set_program_name(program);
  std::string error;
  if (!configure_from_environment(machine, envp, &error)) {
    terminal->restore();
    // One line for each bad setting.
    size_t start = 0;
    while (start <= error.size()) {
      size_t end = error.find('\n', start);
      if (end == std::string::npos) end = error.size();
      terminal->report(std::string(program) + ": " + error.substr(start, end - start));
      start = end + 1;
    }
    return 1;
  }
  // A failure no call of the program catches still ends through
  // Machine::exit, so that what the media hold back (an image's batch of
  // FAT links and entries) is written out, and is reported as a failure.
  try {
    run(machine);
  } catch (const std::bad_alloc&) {
    machine.report(std::string(program) + ": Not enough memory");
    machine.exit(1);
  } catch (const std::exception& e) {
    machine.report(std::string(program) + ": " + e.what());
    machine.exit(1);
  }
  machine.exit(0);  // run ends through Machine::exit; this is a safety net
}

}  // namespace platform
