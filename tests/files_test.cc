#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/pc/files.h"

namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/files-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  std::string dir_;
};

using Lines = std::vector<std::string>;

TEST_F(TempDir, LineReaderTable) {
  const std::string longLine = std::string(300, 'x') + "\r\ny";
  struct Case {
    std::string data;
    Lines lines;  // the first lines read; further reads give empty text
    bool eofAfter;
  } cases[] = {
      {"a\r\nb\r\n", {"a", "b", ""}, true},
      {"a\rb\r", {"a", "b", ""}, true},
      {"a\nb\n", {"a", "b", ""}, true},           // LF alone ends a line too
      {"a\n\rb", {"a", "", "b"}, true},           // LF then CR: two line ends
      {"a\r\n\r\nb", {"a", "", "b"}, true},
      {"a\x1a" "b\r\n", {"a", "", ""}, true},     // Ctrl-Z ends the data, never consumed
      {"", {"", ""}, true},
      {"last", {"last", ""}, true},
      {longLine, {std::string(255, 'x'), "y"}, true},
      {std::string("\0q\r\n", 4), {std::string("\0q", 2), ""}, true},
  };
  for (const Case& c : cases) {
    std::string path = Write("lines.txt", c.data);
    TextFile f;
    ASSERT_EQ(FileOpenReadNative(f, path), 0);
    for (const std::string& want : c.lines) {
      Text line;
      EXPECT_EQ(FileReadLine(f, line), 0);
      EXPECT_EQ(line.Str(), want) << testing::PrintToString(c.data);
    }
    EXPECT_EQ(FileEof(f), c.eofAfter) << testing::PrintToString(c.data);
    FileClose(f);
  }
}

TEST_F(TempDir, EofSeesCtrlZAndEnd) {
  TextFile f;
  ASSERT_EQ(FileOpenReadNative(f, Write("z", "\x1a" "20")), 0);
  EXPECT_TRUE(FileEof(f));
  FileClose(f);
  ASSERT_EQ(FileOpenReadNative(f, Write("e", "")), 0);
  EXPECT_TRUE(FileEof(f));
  FileClose(f);
  ASSERT_EQ(FileOpenReadNative(f, Write("n", "\r\n")), 0);
  EXPECT_FALSE(FileEof(f));
  FileClose(f);
}

TEST_F(TempDir, IntegerReaderTable) {
  struct Case {
    std::string data;
    int32_t value;
    int error;
    std::string restOfLine;  // what a line read gives afterwards
  } cases[] = {
      {"20\r\n", 20, 0, ""},
      {"\r\n30\r\n", 30, 0, ""},               // line ends before the number are blanks
      {"  \t 7 apples\r\n", 7, 0, " apples"},  // the rest of the line stays
      {"$14", 20, 0, ""},
      {"-1", -1, 0, ""},
      {"\r\n", 0, 0, ""},                      // nothing collected: 0, no error
      {"", 0, 0, ""},
      {"\x1a" "5", 0, 0, ""},
      {"ten\r\n", 0, kDosInvalidNumber, ""},
      {"10a", 0, kDosInvalidNumber, ""},
      {std::string(40, '1'), 0, kDosInvalidNumber, "11111111"},  // 32 characters taken
  };
  for (const Case& c : cases) {
    TextFile f;
    ASSERT_EQ(FileOpenReadNative(f, Write("int.txt", c.data)), 0);
    int32_t v = 99;
    EXPECT_EQ(FileReadInt(f, v), c.error) << testing::PrintToString(c.data);
    EXPECT_EQ(v, c.value) << testing::PrintToString(c.data);
    Text rest;
    FileReadLine(f, rest);
    EXPECT_EQ(rest.Str(), c.restOfLine) << testing::PrintToString(c.data);
    FileClose(f);
  }
}

TEST_F(TempDir, DosNamesFindFilesWhateverTheirCase) {
  mkdir((dir_ + "/Bbs").c_str(), 0755);
  mkdir((dir_ + "/Bbs/node1").c_str(), 0755);
  Write("Bbs/node1/door.sys", "COM1:\r\n");
  Write("kelvane.cfg", "x\r\n");

  // The board's directory given as the door's upper-cased /D value, with a backslash.
  std::string upper = dir_ + "/BBS/NODE1\\";
  EXPECT_EQ(ResolveDosPath(upper + "DOOR.SYS"), dir_ + "/Bbs/node1/door.sys");
  EXPECT_EQ(ResolveDosPath(dir_ + "\\bbs\\NODE1\\Door.Sys"), dir_ + "/Bbs/node1/door.sys");
  EXPECT_EQ(ResolveDosPath(dir_ + "/KELVANE.CFG"), dir_ + "/kelvane.cfg");
  // What matches nothing stays as written, so the open fails with the DOS number.
  EXPECT_EQ(ResolveDosPath(dir_ + "/NOPE/X.CFG"), dir_ + "/NOPE/X.CFG");

  TextFile f;
  EXPECT_EQ(FileOpenRead(f, Text(upper + "DOOR.SYS")), 0);
  FileClose(f);
  EXPECT_EQ(FileOpenRead(f, Text(dir_ + "/LEVEL.CFG")), kDosFileNotFound);
  EXPECT_EQ(FileOpenRead(f, Text(dir_ + "/NOPE/LEVEL.CFG")), kDosPathNotFound);
  EXPECT_EQ(FileOpenRead(f, Text(dir_ + "/BBS")), kDosAccessDenied);  // a directory
}

// A directory whose listing takes more than one read: the name is found wherever it
// falls, also with a file held open (its buffer taken) during the lookup.
TEST_F(TempDir, DosNamesFoundInABigDirectory) {
  for (int i = 0; i < 4000; ++i) Write("some-long-file-name-" + std::to_string(i) + ".dat", "");
  Write("zz-Wanted.Cfg", "x");
  Write("aa-first.cfg", "y");
  EXPECT_EQ(ResolveDosPath(dir_ + "/ZZ-WANTED.CFG"), dir_ + "/zz-Wanted.Cfg");
  TextFile open;
  ASSERT_EQ(FileOpenRead(open, Text(dir_ + "/AA-FIRST.CFG")), 0);
  TextFile f;
  EXPECT_EQ(FileOpenRead(f, Text(dir_ + "/zz-wanted.cfg")), 0);
  Text line;
  EXPECT_EQ(FileReadLine(f, line), 0);
  EXPECT_EQ(line.Str(), "x");
  FileClose(f);
  EXPECT_EQ(FileReadLine(open, line), 0);
  EXPECT_EQ(line.Str(), "y");
  FileClose(open);
  EXPECT_EQ(ResolveDosPath(dir_ + "/SOME-LONG-FILE-NAME-3999.DAT"), dir_ + "/some-long-file-name-3999.dat");
}

TEST_F(TempDir, AnExactMatchWinsOverOtherCases) {
  Write("LEVEL.CFG", "1");
  Write("level.cfg", "2");
  EXPECT_EQ(ResolveDosPath(dir_ + "/level.cfg"), dir_ + "/level.cfg");
  EXPECT_EQ(ResolveDosPath(dir_ + "/LEVEL.CFG"), dir_ + "/LEVEL.CFG");
  // Neither as written: the first in name order, whatever the directory's order.
  EXPECT_EQ(ResolveDosPath(dir_ + "/Level.Cfg"), dir_ + "/LEVEL.CFG");
  // Opening takes the same file: as written when it is there, else the lookup's.
  for (auto [name, want] : {std::pair{"/level.cfg", 2}, {"/LEVEL.CFG", 1}, {"/Level.Cfg", 1}}) {
    TextFile f;
    ASSERT_EQ(FileOpenRead(f, Text(dir_ + name)), 0) << name;
    int32_t got = 0;
    EXPECT_EQ(FileReadInt(f, got), 0);
    EXPECT_EQ(got, want) << name;
    FileClose(f);
  }
}

TEST_F(TempDir, WrittenLinesEndInCrLf) {
  TextFile f;
  std::string path = dir_ + "/out.cfg";
  ASSERT_EQ(FileCreateNative(f, path, false), 0);
  EXPECT_EQ(FileWriteLine(f, "one"), 0);
  EXPECT_EQ(FileWriteLine(f, ""), 0);
  EXPECT_EQ(FileClose(f), 0);
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "one\r\n\r\n");
}

// What is not a regular file is never read and never waited for: a FIFO without a
// writer, a device that never ends; a FIFO without a reader is not waited for either.
TEST_F(TempDir, OnlyRegularFilesAreRead) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string endless = dir_ + "/endless";
  ASSERT_EQ(symlink("/dev/zero", endless.c_str()), 0);
  for (const std::string& path : {fifo, endless, dir_}) {
    SCOPED_TRACE(path);
    TextFile f;
    EXPECT_EQ(FileOpenReadNative(f, path), kDosAccessDenied);
    EXPECT_LT(f.fd, 0);
  }
  TextFile f;
  EXPECT_EQ(FileCreateNative(f, fifo, false), kDosAccessDenied);
  EXPECT_LT(f.fd, 0);
  EXPECT_EQ(FileOpenReadNative(f, Write("plain.cfg", "20\r\n")), kDosOk);
  EXPECT_EQ(FileClose(f), kDosOk);
}

TEST(DosErrorTest, ErrnoMapping) {
  EXPECT_EQ(DosErrorFromErrno(ENOENT, "/no-such-dir-here/x"), kDosPathNotFound);
  EXPECT_EQ(DosErrorFromErrno(ENOENT, "/tmp/no-such-file-here"), kDosFileNotFound);
  EXPECT_EQ(DosErrorFromErrno(EMFILE, "x"), kDosTooManyOpenFiles);
  EXPECT_EQ(DosErrorFromErrno(EACCES, "x"), kDosAccessDenied);
  EXPECT_EQ(DosErrorFromErrno(EISDIR, "x"), kDosAccessDenied);
  EXPECT_EQ(DosErrorFromErrno(EROFS, "x"), kDosAccessDenied);
  EXPECT_EQ(DosErrorFromErrno(ENOSPC, "x"), kDosDiskFull);
}

TEST(DosErrorTest, WritingToAFullDiskIsError101) {
  TextFile f;
  ASSERT_EQ(FileCreateNative(f, "/dev/full", false), 0);
  EXPECT_EQ(FileWriteLine(f, "20"), 0);  // buffered
  EXPECT_EQ(FileSync(f), kDosDiskFull);
  FileClose(f);
}

}  // namespace
