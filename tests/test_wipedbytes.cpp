// Secret bytes (the data server job's key, the sealing keys) are zeroed in place when they go,
// unless another array still shares them or they are raw data the array does not own: then the
// bytes are left as they are for their owner.
#include <gtest/gtest.h>

#include <QByteArray>

#include "platform/wipedbytes.h"

using qm::WipedBytes;

TEST(WipedBytes, ZeroesItsOwnBufferInPlace)
{
    WipedBytes key(QByteArray("s3cret-key"));
    const char* buffer = key.bytes.constData();
    key.wipe();
    ASSERT_EQ(key.bytes.constData(), buffer);  // the same block, still ours to look at
    EXPECT_EQ(key.bytes, QByteArray(10, '\0'));
}

TEST(WipedBytes, LeavesASharedBufferToItsOtherOwner)
{
    WipedBytes key(QByteArray("s3cret-key"));
    const QByteArray other = key.bytes;  // e.g. a cipher that took a copy of the key
    key.wipe();
    EXPECT_TRUE(key.bytes.isEmpty());
    EXPECT_EQ(other, QByteArray("s3cret-key"));
}

TEST(WipedBytes, DoesNotWriteIntoRawDataItDoesNotOwn)
{
    static const char kReadOnly[] = "read-only-key";  // in a read-only section: a write would fault
    WipedBytes key(QByteArray::fromRawData(kReadOnly, sizeof kReadOnly - 1));
    key.wipe();
    EXPECT_TRUE(key.bytes.isEmpty());
    EXPECT_STREQ(kReadOnly, "read-only-key");
}

TEST(WipedBytes, MovesWithoutLeavingACopyBehind)
{
    WipedBytes first(QByteArray("s3cret-key"));
    const char* buffer = first.bytes.constData();
    WipedBytes second(std::move(first));
    EXPECT_TRUE(first.bytes.isEmpty());  // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_EQ(second.bytes.constData(), buffer);

    WipedBytes third(QByteArray("another-key"));
    third = std::move(second);  // the key third held is wiped before it takes second's
    EXPECT_EQ(third.bytes.constData(), buffer);
}
