#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/printers/fixtures.h"

namespace {

using console::Form;
using printertest::formname;
using printertest::rendered_fatal;
using printertest::rendered_msg;
using printertest::Rig;

constexpr const char* kTooManyPrinters = "\aToo many printer description files\r\n";
constexpr const char* kNoPrinters = "\aNo printer description files present\r\n";
constexpr const char* kPrinterSearch = "\aError encountered while finding printer files\r\n";
constexpr const char* kTooManyDocTypes = "\aToo many document types\r\n";
constexpr const char* kDocTypeSearch = "\aError occurred while finding document types\r\n";

// Names of n files: a stem of `width` characters made from the index.
std::string stem(int i, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "P%0*d", width - 1, i);
  return buf;
}

void putfiles(platform::MemoryMedium& m, int n, int width, const char* ext) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(m.put_file(stem(i, width) + ext, "x"));
}

// A medium whose entries named `bad` cannot be examined by the search.
class UnreadableEntry : public platform::Medium {
 public:
  explicit UnreadableEntry(std::string bad) : bad_(std::move(bad)) {}
  platform::MemoryMedium& inner() { return inner_; }

  int32_t open(const platform::MediumPath& p, platform::Access a,
               std::unique_ptr<platform::MediumFile>* f) override {
    return inner_.open(p, a, f);
  }
  int32_t create(const platform::MediumPath& p, std::unique_ptr<platform::MediumFile>* f) override {
    return inner_.create(p, f);
  }
  int32_t attributes(const platform::MediumPath& p, uint8_t* attr) override {
    if (!p.empty() && p.back() == bad_) return -platform::kErrAccessDenied;
    return inner_.attributes(p, attr);
  }
  int32_t make_dir(const platform::MediumPath& p) override { return inner_.make_dir(p); }
  int32_t remove(const platform::MediumPath& p) override { return inner_.remove(p); }
  int32_t rename(const platform::MediumPath& a, const platform::MediumPath& b) override {
    return inner_.rename(a, b);
  }
  int32_t list(const platform::MediumPath& d, std::vector<platform::DirEntry>* e) override {
    return inner_.list(d, e);
  }
  std::string label() const override { return inner_.label(); }
  int64_t free_bytes() const override { return inner_.free_bytes(); }
  void flush() override {}
  std::string describe() const override { return "unreadable entry " + bad_; }

 private:
  std::string bad_;
  platform::MemoryMedium inner_;
};

// Mounts an UnreadableEntry medium as drive D: and makes it current.
UnreadableEntry& mount_unreadable(Rig& rig, const std::string& bad) {
  auto m = std::make_unique<UnreadableEntry>(bad);
  UnreadableEntry& ref = *m;
  std::vector<std::unique_ptr<platform::Medium>> media;
  media.push_back(std::move(m));
  rig.machine().mount(3, std::move(media));
  rig.machine().set_current_drive(3);
  return ref;
}

struct LimitCase {
  Form form;
  int files;
  int result;  // when the program goes on
  int exit;    // -1 when it goes on
  const char* message;
};

class PrinterLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PrinterLimits, CountsAndMessages) {
  const LimitCase& t = GetParam();
  Rig rig(t.form);
  putfiles(rig.a(), t.files, 3, ".PRT");
  printers::Catalogue& cat = rig.p().catalogue;
  int result = 0;
  auto code = rig.run([&] { result = cat.scanprinters(); });
  if (t.exit >= 0) {
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, t.exit);
    EXPECT_EQ(rig.out(), rendered_fatal(t.form, t.message, nullptr));
    return;
  }
  ASSERT_FALSE(code.has_value()) << "exit " << *code;
  EXPECT_EQ(result, t.result);
  EXPECT_EQ(rig.out(), t.message ? rendered_msg(t.form, t.message) : "");
  const int stored = t.files < printers::kMaxPrinters ? t.files : printers::kMaxPrinters;
  for (int i = 0; i < stored; ++i) {
    ASSERT_NE(cat.printers[i], nullptr) << i;
    EXPECT_STREQ(cat.printers[i], stem(i, 3).c_str());
  }
  EXPECT_EQ(cat.printers[stored], nullptr);
}

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << formname(c.form) << ", " << c.files << " printer files";
}

INSTANTIATE_TEST_SUITE_P(Catalogue, PrinterLimits,
                         ::testing::Values(LimitCase{Form::kInstaller, 1, 1, -1, nullptr},
                                           LimitCase{Form::kInstaller, 26, 26, -1, nullptr},
                                           LimitCase{Form::kInstaller, 27, 0, 1, kTooManyPrinters},
                                           LimitCase{Form::kInstaller, 40, 0, 1, kTooManyPrinters},
                                           LimitCase{Form::kInstaller, 0, 0, 1, kNoPrinters},
                                           LimitCase{Form::kUtility, 1, 1, -1, nullptr},
                                           LimitCase{Form::kUtility, 26, 26, -1, nullptr},
                                           LimitCase{Form::kUtility, 27, -1, -1, kTooManyPrinters},
                                           LimitCase{Form::kUtility, 40, -1, -1, kTooManyPrinters},
                                           LimitCase{Form::kUtility, 0, 0, -1, kNoPrinters}),
                         [](const auto& info) {
                           return std::string(formname(info.param.form)) + "_" +
                                  std::to_string(info.param.files);
                         });

TEST(Catalogue, LettersFollowSearchOrderAndOnlyOrdinaryPrtFiles) {
  for (Form form : {Form::kInstaller, Form::kUtility}) {
    SCOPED_TRACE(formname(form));
    Rig rig(form);
    ASSERT_TRUE(rig.a().put_file("B.PRT", "b"));
    ASSERT_TRUE(rig.a().put_file("README.TXT", "r"));
    ASSERT_TRUE(rig.a().put_file("A.PRT", "a"));
    ASSERT_TRUE(rig.a().put_file("LASERJET.PRT", "l"));
    ASSERT_EQ(rig.a().make_dir({"DIR.PRT"}), 0);
    ASSERT_TRUE(rig.a().put_file("C.PRX", "c"));
    printers::Catalogue& cat = rig.p().catalogue;
    EXPECT_EQ(cat.scanprinters(), 3);
    EXPECT_STREQ(cat.printers[0], "B");
    EXPECT_STREQ(cat.printers[1], "A");
    EXPECT_STREQ(cat.printers[2], "LASERJET");
    EXPECT_EQ(cat.printers[3], nullptr);
    EXPECT_EQ(rig.out(), "");
  }
}

TEST(Catalogue, UtilityPoolHoldsTwentyThreeLongNames) {
  Rig rig(Form::kUtility);
  putfiles(rig.a(), 23, 8, ".PRT");
  printers::Catalogue& cat = rig.p().catalogue;
  EXPECT_EQ(cat.scanprinters(), 23);
  EXPECT_STREQ(cat.printers[22], stem(22, 8).c_str());
  EXPECT_EQ(rig.out(), "");
}

TEST(Catalogue, UtilityPoolOverflowsAtTheTwentyFourthLongName) {
  Rig rig(Form::kUtility);
  putfiles(rig.a(), 24, 8, ".PRT");
  auto code = rig.run([&] { rig.p().catalogue.scanprinters(); });
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  // A message and an orderly exit, not a fatal stop.
  EXPECT_EQ(rig.out(), rendered_msg(Form::kUtility, kTooManyPrinters));
}

TEST(Catalogue, InstallerTakesTwentySixLongNames) {
  Rig rig(Form::kInstaller);
  putfiles(rig.a(), 26, 8, ".PRT");
  EXPECT_EQ(rig.p().catalogue.scanprinters(), 26);
}

struct SharedPoolCase {
  int printers;
  int printer_width;
  int doctypes;
  bool fits;
};

void PrintTo(const SharedPoolCase& c, std::ostream* os) {
  *os << c.printers << " printers of " << c.printer_width << " characters, " << c.doctypes
      << " document types";
}

class SharedPool : public ::testing::TestWithParam<SharedPoolCase> {};

// 26 printer names of 8 characters take 234 of the 428 bytes; document
// type names of 12 characters take 13 bytes each, so 14 of them fit in the
// rest and a 15th does not.
TEST_P(SharedPool, DocumentTypesGetWhatPrintersLeave) {
  const SharedPoolCase& t = GetParam();
  Rig rig(Form::kInstaller);
  putfiles(rig.a(), t.printers, t.printer_width, ".PRT");
  putfiles(rig.a(), t.doctypes, 8, ".DTP");
  printers::Catalogue& cat = rig.p().catalogue;
  int16_t n = 0;
  auto code = rig.run([&] {
    cat.printer_count = cat.scanprinters();
    n = cat.scandoctypes();
  });
  if (t.fits) {
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(n, t.doctypes);
    EXPECT_STREQ(cat.doctypes[t.doctypes - 1], (stem(t.doctypes - 1, 8) + ".DTP").c_str());
    EXPECT_EQ(cat.doctypes[t.doctypes], nullptr);
    EXPECT_EQ(rig.out(), "");
  } else {
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(rig.out(), rendered_fatal(Form::kInstaller, kTooManyDocTypes, nullptr));
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, SharedPool,
                         ::testing::Values(SharedPoolCase{26, 8, 14, true},
                                           SharedPoolCase{26, 8, 15, false},
                                           SharedPoolCase{1, 1, 20, true}),
                         [](const auto& info) {
                           const SharedPoolCase& c = info.param;
                           return std::to_string(c.printers) + "PrintersOf" +
                                  std::to_string(c.printer_width) + "_" +
                                  std::to_string(c.doctypes) + "DocTypes";
                         });

struct DocTypeCase {
  int files;
  int exit;  // -1 when it goes on
};

void PrintTo(const DocTypeCase& c, std::ostream* os) {
  *os << c.files << " document type files";
}

class DocTypeLimits : public ::testing::TestWithParam<DocTypeCase> {};

TEST_P(DocTypeLimits, TwentyAreCataloguedATwentyFirstStops) {
  const DocTypeCase& t = GetParam();
  Rig rig(Form::kInstaller);
  putfiles(rig.a(), t.files, 3, ".DTP");
  printers::Catalogue& cat = rig.p().catalogue;
  int16_t n = -2;
  auto code = rig.run([&] { n = cat.scandoctypes(); });
  if (t.exit < 0) {
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(n, t.files);
    EXPECT_EQ(rig.out(), "");
    for (int i = 0; i < t.files; ++i) {
      EXPECT_STREQ(cat.doctypes[i], (stem(i, 3) + ".DTP").c_str());
    }
    EXPECT_EQ(cat.doctypes[t.files], nullptr);
  } else {
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, t.exit);
    EXPECT_EQ(rig.out(), rendered_fatal(Form::kInstaller, kTooManyDocTypes, nullptr));
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, DocTypeLimits,
                         ::testing::Values(DocTypeCase{1, -1}, DocTypeCase{20, -1},
                                           DocTypeCase{21, 1}, DocTypeCase{30, 1}),
                         [](const auto& info) {
                           return std::to_string(info.param.files) + "DocTypes";
                         });

TEST(Catalogue, InstallerSecondCallDoesNotSearch) {
  Rig rig(Form::kInstaller);
  putfiles(rig.a(), 3, 3, ".PRT");
  printers::Catalogue& cat = rig.p().catalogue;
  cat.printer_count = cat.scanprinters();
  ASSERT_EQ(cat.printer_count, 3);
  ASSERT_TRUE(rig.a().put_file("NEW.PRT", "n"));
  // With a search held open, any new search would fail and stop the run.
  ASSERT_EQ(rig.machine().findbegin("*.*", 0), 0);
  int16_t again = 0;
  auto code = rig.run([&] { again = cat.scanprinters(); });
  rig.machine().findend();
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(again, 3);
  EXPECT_EQ(cat.printers[3], nullptr);
  EXPECT_EQ(rig.out(), "");
}

TEST(Catalogue, UtilitySearchesOnEveryCall) {
  Rig rig(Form::kUtility);
  putfiles(rig.a(), 2, 3, ".PRT");
  printers::Catalogue& cat = rig.p().catalogue;
  cat.printer_count = cat.scanprinters();
  ASSERT_EQ(cat.printer_count, 2);
  ASSERT_EQ(rig.machine().findbegin("*.*", 0), 0);
  EXPECT_EQ(cat.scanprinters(), -1);  // the search cannot begin: no message
  rig.machine().findend();
  EXPECT_EQ(rig.out(), "");
}

TEST(Catalogue, NoDocumentTypesIsQuietAndSearchedAgain) {
  Rig rig(Form::kInstaller);
  printers::Catalogue& cat = rig.p().catalogue;
  cat.doctype_count = cat.scandoctypes();
  EXPECT_EQ(cat.doctype_count, 0);
  EXPECT_EQ(cat.doctypes[0], nullptr);
  cat.doctype_count = cat.scandoctypes();
  EXPECT_EQ(cat.doctype_count, 0);
  EXPECT_EQ(rig.out(), "");
  ASSERT_TRUE(rig.a().put_file("LETTER.DTP", "l"));
  cat.doctype_count = cat.scandoctypes();
  EXPECT_EQ(cat.doctype_count, 1);
  EXPECT_STREQ(cat.doctypes[0], "LETTER.DTP");
  // Once found, the catalogue is kept.
  ASSERT_TRUE(rig.a().put_file("MEMO.DTP", "m"));
  EXPECT_EQ(cat.scandoctypes(), 1);
}

TEST(Catalogue, SearchThatCannotBegin) {
  struct Case {
    Form form;
    bool doctypes;
    const char* fatal;  // null: result -1, nothing written
  };
  for (const Case& t :
       {Case{Form::kInstaller, false, kPrinterSearch}, Case{Form::kUtility, false, nullptr},
        Case{Form::kInstaller, true, kDocTypeSearch}}) {
    SCOPED_TRACE(std::string(formname(t.form)) + (t.doctypes ? " doctypes" : " printers"));
    Rig rig(t.form);
    putfiles(rig.a(), 2, 3, t.doctypes ? ".DTP" : ".PRT");
    printers::Catalogue& cat = rig.p().catalogue;
    ASSERT_EQ(rig.machine().findbegin("*.*", 0), 0);
    int16_t n = 0;
    auto code = rig.run([&] { n = t.doctypes ? cat.scandoctypes() : cat.scanprinters(); });
    if (t.fatal) {
      ASSERT_TRUE(code.has_value());
      EXPECT_EQ(*code, 1);
      EXPECT_EQ(rig.out(), rendered_fatal(t.form, t.fatal, nullptr));
    } else {
      ASSERT_FALSE(code.has_value());
      EXPECT_EQ(n, -1);
      EXPECT_EQ(rig.out(), "");
    }
  }
}

TEST(Catalogue, EntryThatCannotBeExamined) {
  struct Case {
    Form form;
    const char* ext;
    const char* bad;  // which file cannot be examined
    const char* message;
  };
  const Case cases[] = {
      {Form::kInstaller, ".PRT", "A.PRT", kNoPrinters},     // the first match
      {Form::kInstaller, ".PRT", "B.PRT", kPrinterSearch},  // a later one
      {Form::kUtility, ".PRT", "A.PRT", kNoPrinters},
      {Form::kUtility, ".PRT", "B.PRT", kPrinterSearch},
      {Form::kInstaller, ".DTP", "A.DTP", kDocTypeSearch},
      {Form::kInstaller, ".DTP", "B.DTP", kDocTypeSearch},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(formname(t.form)) + " " + t.bad);
    Rig rig(t.form);
    UnreadableEntry& d = mount_unreadable(rig, t.bad);
    ASSERT_TRUE(d.inner().put_file(std::string("A") + t.ext, "a"));
    ASSERT_TRUE(d.inner().put_file(std::string("B") + t.ext, "b"));
    printers::Catalogue& cat = rig.p().catalogue;
    int16_t n = 0;
    const bool doctypes = std::string(t.ext) == ".DTP";
    auto code = rig.run([&] { n = doctypes ? cat.scandoctypes() : cat.scanprinters(); });
    if (t.form == Form::kInstaller) {
      ASSERT_TRUE(code.has_value());
      EXPECT_EQ(*code, 1);
      EXPECT_EQ(rig.out(), rendered_fatal(t.form, t.message, nullptr));
    } else {
      ASSERT_FALSE(code.has_value());
      EXPECT_EQ(n, -1);
      EXPECT_EQ(rig.out(), rendered_msg(t.form, t.message));
    }
    // A new search can begin: the catalogue ended its own.
    if (!code.has_value()) {
      EXPECT_EQ(rig.machine().findbegin("*.*", 0), 0);
      rig.machine().findend();
    }
  }
}

}  // namespace
