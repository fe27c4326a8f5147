/*
 * Checks the folder rules against real temporary directories, using the explicit-root constructor
 * so that the user's own folders stay out of it. The two ways of handling an existing path are
 * covered separately: privateTempDir() must throw on what it does not accept, while
 * makePrivateFolder() may use a linked folder but must leave its mode alone.
 */
#include "engine/platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace orlimar::engine {
namespace {

TEST(PathsTest, ExplicitRootHoldsEveryFolder) {
  QTemporaryDir root;
  const Paths paths(root.path());
  for (const QString& dir : {paths.applicationSupportDir(), paths.cachesDir(), paths.configDir(), paths.temporaryDir(),
                             paths.documentsDir(), paths.privateTempDir()}) {
    EXPECT_TRUE(dir.startsWith(root.path() + QLatin1Char('/'))) << dir.toStdString();
  }
  EXPECT_TRUE(paths.applicationSupportDir().endsWith(QStringLiteral("/Orlimar")));
}

TEST(PathsTest, PrivateTempDirIsMadeOwnerOnly) {
  QTemporaryDir root;
  const Paths paths(root.path());
  const QString dir = paths.privateTempDir();
  struct stat st {};
  // lstat() reports on the path itself, so a link to a folder would fail the next check.
  ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(paths.privateTempDir(), dir);  // found again, not made anew
}

TEST(PathsTest, PrivateTempDirRefusesWhatIsNotAPrivateFolder) {
  QTemporaryDir root;
  const Paths paths(root.path());
  const QString dir = paths.privateTempDir();
  QTemporaryDir elsewhere;

  // A symbolic link, even to a private folder of ours.
  ASSERT_TRUE(QDir(dir).removeRecursively());
  // With the target at 0700, the link itself is the only thing left to refuse.
  ASSERT_EQ(::chmod(QFile::encodeName(elsewhere.path()).constData(), 0700), 0);
  ASSERT_TRUE(QFile::link(elsewhere.path(), dir));
  EXPECT_THROW(paths.privateTempDir(), PathError);
  EXPECT_TRUE(QFileInfo(dir).isSymLink());  // left as it was

  // A folder others may enter.
  ASSERT_TRUE(QFile::remove(dir));
  ASSERT_EQ(::mkdir(QFile::encodeName(dir).constData(), 0755), 0);
  // mkdir() is subject to the umask: under 077 the folder would come out as 0700 and be accepted.
  ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
  EXPECT_THROW(paths.privateTempDir(), PathError);

  // A plain file.
  ASSERT_TRUE(QDir().rmdir(dir));
  QFile file(dir);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_THROW(paths.privateTempDir(), PathError);
}

TEST(PathsTest, PrivateFolderThroughALinkIsUsedButNotChanged) {
  QTemporaryDir root;
  QTemporaryDir elsewhere;
  ASSERT_EQ(::chmod(QFile::encodeName(elsewhere.path()).constData(), 0755), 0);
  const QString link = root.filePath(QStringLiteral("Orlimar"));
  ASSERT_TRUE(QFile::link(elsewhere.path(), link));
  EXPECT_TRUE(makePrivateFolder(link));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(elsewhere.path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  QFile file(root.filePath(QStringLiteral("file")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // A plain file makes mkdir() report EEXIST and the folder open fail, and the final isDir() test
  // then answers false.
  EXPECT_FALSE(makePrivateFolder(file.fileName()));
}

}  // namespace
}  // namespace orlimar::engine
