#include <fcntl.h>
#include <unistd.h>

#include <QtTest>

#include "net/unique_fd.h"

class tst_UniqueFd : public QObject
{
    Q_OBJECT

private slots:
    void closes_once_where_ownership_ends();
};

namespace {

bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Each check that a number is closed comes before the next open, so a reused number cannot
// hide a missed close.
int open_null()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

void tst_UniqueFd::closes_once_where_ownership_ends()
{
    const int first = open_null();
    QVERIFY(first >= 0);
    {
        UniqueFd owner(first);
        UniqueFd moved(std::move(owner));
        QVERIFY(!owner);
        QCOMPARE(moved.get(), first);
        QVERIFY(is_open(first));

        // Assigning over an owner closes what it held before.
        const int second = open_null();
        UniqueFd other(second);
        other = std::move(moved);
        QVERIFY(!is_open(second));
        QVERIFY(is_open(first));
        QCOMPARE(other.get(), first);
    }
    QVERIFY(!is_open(first));

    // A released descriptor is the caller's: the owner's end leaves it open.
    const int third = open_null();
    {
        UniqueFd owner(third);
        QCOMPARE(owner.release(), third);
        QVERIFY(!owner);
    }
    QVERIFY(is_open(third));
    ::close(third);

    // reset() closes the old descriptor and takes the new one.
    UniqueFd owner(open_null());
    const int held = owner.get();
    const int next = open_null();
    owner.reset(next);
    QVERIFY(!is_open(held));
    QCOMPARE(owner.get(), next);
    owner.reset();
    QVERIFY(!is_open(next));
}

QTEST_APPLESS_MAIN(tst_UniqueFd)
#include "tst_unique_fd.moc"
