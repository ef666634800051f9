/*
 * Saves an index as a payload file plus a .meta sidecar and checks what is on disk when that works
 * and when it fails. The fixture stores a 60-element pair and remembers its bytes; tests then save
 * a 90-element graph over it or block that save with a directory, a FIFO, an immutable file or a
 * file-size limit. After a failure the old pair must be unchanged, loadable and alone in its
 * directory. Further tests cover the temporary names and the lock, with several lock holders in
 * one process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "persist/atomic_save.h"
#include "persist/pair_lock.h"
#include "persist/sibling_names.h"
#include "test_persist_helpers.h"

namespace trelk::persist_test {
namespace {

// Compares the computed size with the file hnswlib writes, so a changed layout in the library
// shows up here. Three of the shapes have spare capacity, which must not count, because a saved
// file holds used elements only.
TEST(PersistPayloadSize, FormulaMatchesWhatHnswlibWrites) {
    ScratchDir dir;
    const struct {
        std::size_t n, dim, M, capacity;
    } shapes[] = {{0, 8, 4, 10}, {1, 3, 2, 1}, {300, 8, 2, 300}, {500, 5, 4, 600}, {120, 50, 16, 200}};
    // Levels are drawn at random, so the flag proves that some graph reached level 2. Without one,
    // a formula that counted upper links once per element instead of once per level would pass.
    bool saw_level_two = false;
    for (const auto& s : shapes) {
        SmallGraph g = build_graph(s.n, s.dim, s.M, s.capacity, 17);
        saw_level_two = saw_level_two || g.graph->maxlevel_ >= 2;
        const std::string path = dir.file("p");
        g.graph->saveIndex(path);
        EXPECT_EQ(expected_payload_size(*g.graph), read_file(path).size()) << s.n << " x " << s.dim << " M " << s.M;
        EXPECT_EQ(expected_payload_size(*g.graph), g.graph->indexFileSize());
    }
    EXPECT_TRUE(saw_level_two);

    // The worked example: dim 50, M 16 gives 340-byte records; 1000 elements
    // on level 0 give 344,096 bytes, and each element on level 2 adds 136.
    SmallGraph g = build_graph(0, 50, 16, 1000);
    // Sets the count without adding points. A record is 132 bytes of level-0 links (a 4-byte count
    // and 32 ids), 200 of vector and 8 of label; 1000 records, 4000 bytes of per-element link
    // sizes and the 96-byte header give 344,096.
    g.graph->cur_element_count = 1000;
    EXPECT_EQ(expected_payload_size(*g.graph), 344096u);
    // A level above 0 takes 4 + 16 * 4 = 68 bytes, so two levels add 136.
    g.graph->element_levels_[10] = 2;
    EXPECT_EQ(expected_payload_size(*g.graph), 344096u + 136u);
    // Both values must be reset before the graph is destroyed: hnswlib's destructor frees the
    // upper links of counted elements whose level is above 0, and element 10 never had any
    // allocated.
    g.graph->element_levels_[10] = 0;
    g.graph->cur_element_count = 0;
}

// Starts a test from a saved 60-element pair and holds a 90-element graph to save over it; the
// different counts show which pair a later load found.
class PersistSave : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = build_graph(60, 8, 4, 80, 21);
        new_ = build_graph(90, 8, 4, 100, 22);
        path_ = dir_.file("index.bin");
        for (int i = 0; i < 60; ++i) old_labels_.push_back("old-" + std::to_string(i));
        save_index_pair(*old_.graph, path_, meta_for(old_, 7), old_labels_);
        old_payload_ = read_file(path_);
        old_sidecar_ = read_file(sidecar_path(path_));
    }

    // The previous pair is still there, byte for byte, loads, and nothing
    // else was left in the directory.
    void expect_old_pair_intact(const std::vector<std::string>& extra_entries = {}) {
        // The listing at the end matters as much as the bytes: a leftover temporary or lock file
        // would appear there even if the pair itself is untouched.
        EXPECT_EQ(read_file(path_), old_payload_);
        EXPECT_EQ(read_file(sidecar_path(path_)), old_sidecar_);
        LoadedPair p = load_checked(path_, true);
        EXPECT_EQ(p.meta.n_elements, 60u);
        EXPECT_EQ(p.labels, old_labels_);
        std::vector<std::string> expected = {"index.bin", "index.bin.meta"};
        expected.insert(expected.end(), extra_entries.begin(), extra_entries.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(dir_.entries(), expected);
    }

    ScratchDir dir_;
    SmallGraph old_, new_;
    std::string path_;
    std::vector<std::string> old_labels_;
    Bytes old_payload_, old_sidecar_;
};

TEST_F(PersistSave, RoundTripRestoresGraphLabelsAndRecord) {
    std::vector<std::string> labels;
    for (int i = 0; i < 90; ++i) labels.push_back(i % 7 == 0 ? "" : "cell " + std::to_string(i));
    IndexMeta meta = meta_for(new_, 33);
    meta.n_elements = 12345;  // computed by the save, whatever the caller holds
    meta.payload_bytes = 1;
    save_index_pair(*new_.graph, path_, meta, labels);

    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"index.bin", "index.bin.meta"}));
    const Bytes payload = read_file(path_);
    EXPECT_EQ(payload.size(), expected_payload_size(*new_.graph));
    LoadedPair p = load_checked(path_, true);
    EXPECT_EQ(p.meta.n_elements, 90u);
    EXPECT_EQ(p.meta.capacity, 100u);
    EXPECT_EQ(p.meta.ef_search, 33u);
    EXPECT_EQ(p.meta.n_labels, 90u);
    EXPECT_EQ(p.meta.payload_bytes, payload.size());
    EXPECT_EQ(p.meta.payload_crc32, bitwise_crc32(payload.data(), payload.size()));
    EXPECT_EQ(p.labels, labels);
    std::mt19937 rng(5);
    for (int q = 0; q < 10; ++q) {
        const std::vector<float> query = unit_vector(rng, 8);
        EXPECT_EQ(p.graph->searchKnnCloserFirst(query.data(), 5), new_.graph->searchKnnCloserFirst(query.data(), 5));
    }
}

// With no elements the payload is just hnswlib's 96-byte header and the sidecar its 92 fixed
// bytes. Offsets 16 and 68 hold the element and label counts.
TEST_F(PersistSave, EmptyIndexWritesHeaderOnlyPairThatLoads) {
    SmallGraph empty = build_graph(0, 8, 4, 10);
    save_index_pair(*empty.graph, path_, meta_for(empty), {});
    EXPECT_EQ(read_file(path_).size(), 96u);
    const Bytes sidecar = read_file(sidecar_path(path_));
    EXPECT_EQ(sidecar.size(), 92u);
    EXPECT_EQ(peek<uint64_t>(sidecar, 16), 0u);
    EXPECT_EQ(peek<uint64_t>(sidecar, 68), 0u);
    LoadedPair p = load_checked(path_, true);
    EXPECT_EQ(p.graph->cur_element_count, 0u);
}

TEST_F(PersistSave, LabelMismatchLeavesThePreviousPair) {
    const auto save = [&] { save_index_pair(*new_.graph, path_, meta_for(new_), {"a", "b"}); };
    EXPECT_EQ(message_of<std::invalid_argument>(save),
              "save_index: the index holds 90 elements but 2 labels; elements were added after set_labels(). Call "
              "set_labels() with one name per element, or with an empty list, before saving.");
    expect_old_pair_intact();
}

TEST_F(PersistSave, DirectoryNamedLikeTheSidecarLeavesThePreviousPayload) {
    // A second pair is used because its sidecar gives way to a directory. It is deleted at the
    // end, since the closing check accepts no names but those of the fixture's pair.
    const std::string other = dir_.file("other.bin");
    save_index_pair(*old_.graph, other, meta_for(old_), {});
    const Bytes other_payload = read_file(other);
    std::filesystem::remove(sidecar_path(other));
    std::filesystem::create_directories(sidecar_path(other) + "/inside");
    EXPECT_EQ(message_of<std::runtime_error>([&] { save_index_pair(*new_.graph, other, meta_for(new_), {}); }),
              "cannot write '" + sidecar_path(other) + "'");
    EXPECT_EQ(read_file(other), other_payload);
    EXPECT_TRUE(std::filesystem::is_directory(sidecar_path(other) + "/inside"));
    std::filesystem::remove_all(sidecar_path(other));
    std::filesystem::remove(other);
    expect_old_pair_intact();
}

TEST_F(PersistSave, DirectoryNamedLikeThePayloadIsReported) {
    const std::string blocked = dir_.file("blocked.bin");
    std::filesystem::create_directories(blocked + "/inside");
    EXPECT_EQ(message_of<std::runtime_error>([&] { save_index_pair(*new_.graph, blocked, meta_for(new_), {}); }),
              "cannot write '" + blocked + "'");
    std::filesystem::remove_all(blocked);
    expect_old_pair_intact();
}

// The expected message is that of opening the payload for its checksum, and it names the path the
// caller gave. The closing check shows that the old pair is untouched and no directory was
// created.
TEST_F(PersistSave, MissingDirectoryFailsAtTheChecksumAndCreatesNothing) {
    const std::string nowhere = dir_.file("no/such/dir/index.bin");
    EXPECT_EQ(message_of<std::runtime_error>([&] { save_index_pair(*new_.graph, nowhere, meta_for(new_), {}); }),
              "cannot open '" + nowhere + "' for checksumming");
    expect_old_pair_intact();
}

// Runs `body` in a child process whose files may not grow beyond `limit`
// bytes (SIGXFSZ ignored, as Python does, so writes fail with EFBIG) and
// returns the message of the exception it raised.
std::string message_under_file_size_limit(rlim_t limit, const std::function<void()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "<pipe failed>";
    // The limit is set in a child because the hard limit is lowered too, which an unprivileged
    // process cannot raise again; set here, it would affect later tests. The message has to come
    // back through the pipe, as the child's memory is separate.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        std::string message = "<no exception>";
        try {
            body();
        } catch (const std::exception& e) {
            // After the message is sent, _exit() ends the child without returning into the test,
            // so the fixture is torn down once, by the parent.
            message = e.what();
        }
        (void)!::write(pipe_fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[512];
    // End of file arrives only because the parent has closed its own write end above. Reading
    // comes before waitpid() so that a child with more text than the pipe holds can finish writing
    // and exit.
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, got);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return message;
}

TEST_F(PersistSave, PayloadCutByFileSizeLimitLeavesThePreviousPair) {
    const uint64_t expected = expected_payload_size(*new_.graph);
    // The payload takes at least 7296 bytes: 90 records of 76, 4 more per element for link sizes,
    // and the 96-byte header. A limit of 4000 therefore cuts it partway.
    const rlim_t limit = 4000;
    ASSERT_LT(limit, expected);
    const std::string message =
        message_under_file_size_limit(limit, [&] { save_index_pair(*new_.graph, path_, meta_for(new_), {}); });
    EXPECT_EQ(message, "save_index: wrote 4000 of " + std::to_string(expected) + " bytes to '" + path_ +
                           "' (disk full, quota or file-size limit?). No .meta was written, so the partial index "
                           "cannot be loaded by mistake.");
    expect_old_pair_intact();
}

TEST_F(PersistSave, SidecarCutByFileSizeLimitLeavesThePreviousPair) {
    const uint64_t expected = expected_payload_size(*new_.graph);
    // A label takes 8 bytes of length and 100 of text, so the sidecar needs 92 + 90 * 108 = 9812
    // bytes. The limit, 1000 bytes above the payload's size, lets the payload through and stops
    // the sidecar.
    std::vector<std::string> labels(90, std::string(100, 'x'));
    const std::string message = message_under_file_size_limit(
        expected + 1000, [&] { save_index_pair(*new_.graph, path_, meta_for(new_), labels); });
    EXPECT_EQ(message, "write error on '" + sidecar_path(path_) + "'");
    expect_old_pair_intact();
}

// Sets or clears the immutable attribute; false where the file system or the
// user's privileges do not allow it.
bool set_immutable(const std::string& path, bool on) {
    // Opened read-only because an immutable file cannot be opened for writing, which would make
    // the flag impossible to clear again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first so that the change touches one bit and keeps the file's
    // other attributes.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

TEST_F(PersistSave, SidecarThatCannotBeReplacedPutsThePreviousPayloadBack) {
    // An immutable sidecar passes every check before the renames and refuses
    // only the second one, after the new payload is already in place.
    if (!set_immutable(sidecar_path(path_), true)) GTEST_SKIP() << "cannot mark files immutable here";
    const std::string message =
        message_of<std::runtime_error>([&] { save_index_pair(*new_.graph, path_, meta_for(new_), {}); });
    // Cleared before the checks, since an immutable file can be neither replaced nor deleted and
    // would block the cleanup of the directory.
    set_immutable(sidecar_path(path_), false);
    EXPECT_EQ(message, "cannot write '" + sidecar_path(path_) + "'");
    expect_old_pair_intact();
}

TEST_F(PersistSave, ReplacesAnExistingPairWhole) {
    save_index_pair(*new_.graph, path_, meta_for(new_), {});
    LoadedPair p = load_checked(path_, true);
    EXPECT_EQ(p.meta.n_elements, 90u);
    EXPECT_TRUE(p.labels.empty());
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"index.bin", "index.bin.meta"}));
}

TEST_F(PersistSave, TemporaryNamesAreReservedDistinctAndNeverLookLikeAPair) {
    std::string first_payload, first_sidecar;
    {
        // Two sets for the same path live at once, as with two saves in one process, so their
        // names must differ although path and process id are the same.
        detail::PairTemporaries a(path_);
        detail::PairTemporaries b(path_);
        first_payload = a.payload();
        first_sidecar = a.sidecar();
        for (const auto* t : {&a, &b}) {
            EXPECT_TRUE(std::filesystem::exists(t->payload()));
            EXPECT_TRUE(std::filesystem::exists(t->sidecar()));
            EXPECT_EQ(t->payload().rfind(path_ + ".tmp-", 0), 0u);
            EXPECT_EQ(t->sidecar().rfind(sidecar_path(path_) + ".tmp-", 0), 0u);
            // Neither name may end in .meta, and the two may not match as payload and sidecar, or
            // a half-written save could be loaded as a finished pair.
            EXPECT_NE(t->payload().substr(t->payload().size() - 5), ".meta");
            EXPECT_NE(t->sidecar().substr(t->sidecar().size() - 5), ".meta");
            EXPECT_NE(t->sidecar(), sidecar_path(t->payload()));
        }
        EXPECT_NE(a.payload(), b.payload());
        EXPECT_NE(a.sidecar(), b.sidecar());
    }
    EXPECT_FALSE(std::filesystem::exists(first_payload));
    EXPECT_FALSE(std::filesystem::exists(first_sidecar));
    expect_old_pair_intact();
}

TEST_F(PersistSave, TemporaryNameTakenByAnotherFileIsSkipped) {
    // Occupy the names the next save would try first; the save must not
    // truncate or remove them.
    std::vector<std::string> squatters;
    {
        // Shows which number the process has reached: the names end in a counter that does not go
        // back when the probe is destroyed.
        detail::PairTemporaries probe(path_);
        squatters = {probe.payload(), probe.sidecar()};
    }
    // The counter moved on; occupy a range of the names that follow.
    const std::string pid = std::to_string(::getpid());
    const std::string probe_suffix = squatters[0].substr(squatters[0].rfind('-') + 1);
    const uint64_t next = std::stoull(probe_suffix) + 1;
    std::vector<std::string> occupied;
    // If the probe ended in 5, the payload names with 6, 7 and 8 are taken here, and the next save
    // has to pass over them.
    for (uint64_t k = next; k < next + 3; ++k) {
        occupied.push_back(path_ + ".tmp-" + pid + "-" + std::to_string(k));
        write_file(occupied.back(), {1, 2, 3});
    }
    save_index_pair(*new_.graph, path_, meta_for(new_), {});
    for (const std::string& name : occupied) EXPECT_EQ(read_file(name), (Bytes{1, 2, 3}));
    EXPECT_EQ(load_checked(path_, true).meta.n_elements, 90u);
}

TEST_F(PersistSave, SpecialFileAppearingBeforeTheRenamesIsRefused) {
    // Checked again under the lock: something put at a name while the save
    // was writing is not replaced either.
    std::string message;
    {
        // Created while the sidecar is still a regular file; the FIFO takes its name afterwards,
        // so the check inside commit() has to notice it.
        detail::PairTemporaries files(path_);
        std::filesystem::remove(sidecar_path(path_));
        ASSERT_EQ(::mkfifo(sidecar_path(path_).c_str(), 0600), 0);
        message = message_of<std::runtime_error>([&] { files.commit(); });
    }
    EXPECT_EQ(message, "save_index: '" + sidecar_path(path_) + "' is a FIFO, not a regular file; nothing was written");
    struct stat st;
    ASSERT_EQ(::lstat(sidecar_path(path_).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(read_file(path_), old_payload_);
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"index.bin", "index.bin.meta"}));
}

TEST_F(PersistSave, TemporariesFitBesideNamesNearTheLimit) {
    // Linux file systems commonly limit a name to 255 bytes. At 250 the name with .meta added just
    // fits; at 251 and 255 it would not, so temporary names must be shortened, and the two must
    // still differ once their stems are cut.
    for (const std::size_t length : {240u, 245u, 250u, 251u, 255u}) {
        const std::string base(length, 'n');
        const std::string path = dir_.file(base);
        detail::PairTemporaries files(path);
        for (const std::string* t : {&files.payload(), &files.sidecar()}) {
            EXPECT_TRUE(std::filesystem::exists(*t)) << length;  // reserved, so it fits
            const std::string name = std::filesystem::path(*t).filename().string();
            EXPECT_LE(name.size(), std::min<std::size_t>(length + 5, 255)) << name;
            EXPECT_NE(name.substr(name.size() - 5), ".meta");
        }
        EXPECT_LE(std::filesystem::path(files.payload()).filename().string().size(), length);
        EXPECT_NE(files.payload(), files.sidecar());
        EXPECT_NE(files.sidecar(), sidecar_path(files.payload()));
    }
    expect_old_pair_intact();
}

// True when the lock file of `target` can be locked exclusively right now by
// a newcomer (a lock on a file no longer at that name does not count).
bool newcomer_can_lock(const std::string& target) {
    const std::string name = PairLock::file_for(target);
    // flock() ties a lock to the open file, not to the process, so this separate open() conflicts
    // even with locks held by the same process.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // The callers expect false, so a failed open makes their test fail instead of passing
    // unnoticed.
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    // A successful probe may have created the file and so removes it; after a refused one the file
    // belongs to a holder and must stay.
    if (free) ::unlink(name.c_str());
    return free;
}

TEST(PersistPairLock, WaiterLocksTheFileTheNameLeadsTo) {
    // The holder removes the lock file on release. A waiter that had opened
    // it must not settle for a lock on the removed file: a newcomer would
    // create a new one and both would think they hold the lock.
    ScratchDir dir;
    const std::string target = dir.file("p");
    auto holder = std::make_unique<PairLock>(target, PairLock::Mode::exclusive);
    ASSERT_TRUE(holder->held());
    EXPECT_TRUE(std::filesystem::exists(PairLock::file_for(target)));

    std::atomic<int> stage{0};
    // Both start at the failing outcome. They can be plain bools because the main thread reads
    // them only after join().
    bool waiter_held = false, newcomer_got_in = true;
    std::thread waiter([&] {
        stage = 1;
        PairLock second(target, PairLock::Mode::exclusive);
        waiter_held = second.held();
        // Asked while the waiter holds its lock: had it settled for the removed file, the probe
        // would create a new one and get in.
        newcomer_got_in = newcomer_can_lock(target);
        stage = 2;
    });
    while (stage.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the waiter open the file and block
    EXPECT_EQ(stage.load(), 1);
    EXPECT_FALSE(newcomer_can_lock(target));
    holder.reset();
    waiter.join();
    EXPECT_TRUE(waiter_held);
    EXPECT_FALSE(newcomer_got_in);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(PersistPairLock, SharedHoldersExcludeWritersAndTheLastRemovesTheFile) {
    ScratchDir dir;
    const std::string target = dir.file("p");
    auto first = std::make_unique<PairLock>(target, PairLock::Mode::shared);
    auto second = std::make_unique<PairLock>(target, PairLock::Mode::shared);
    EXPECT_TRUE(first->held() && second->held());
    EXPECT_FALSE(newcomer_can_lock(target));
    // One shared holder is left, so the file must stay: without it a writer could lock a new file
    // while that holder is still reading.
    first.reset();
    EXPECT_TRUE(std::filesystem::exists(PairLock::file_for(target)));
    EXPECT_FALSE(newcomer_can_lock(target));
    second.reset();
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(PersistPairLock, NeverRemovesAFileOfTheUsersAndGoesOnWhereItCannotLock) {
    ScratchDir dir;
    const std::string target = dir.file("p");
    // A file that already has content can serve for locking, but must survive the release with its
    // bytes unchanged.
    write_file(PairLock::file_for(target), {'m', 'i', 'n', 'e'});
    {
        const PairLock lock(target, PairLock::Mode::exclusive);
        EXPECT_TRUE(lock.held());
    }
    EXPECT_EQ(read_file(PairLock::file_for(target)), (Bytes{'m', 'i', 'n', 'e'}));

    // With no directory to hold the lock file the constructor does not throw; held() tells the
    // caller that there is no lock.
    const PairLock nowhere(dir.file("missing/p"), PairLock::Mode::exclusive);
    EXPECT_FALSE(nowhere.held());
}

TEST(PersistSiblingNames, FitWhereTheTargetFitsAndKeepCharactersWhole) {
    // Characters of one to four bytes in UTF-8. The first suffix is the long extreme: the upper
    // limit for process ids on 64-bit Linux and the largest 64-bit counter.
    const std::string chars[] = {"x", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
    const std::string suffixes[] = {".tmp-4194304-18446744073709551615", ".tmp-lock", ".prev-1-2"};
    for (const std::string& ch : chars) {
        for (std::size_t length = 1; length <= 255; ++length) {
            std::string base;
            while (base.size() + ch.size() <= length) base += ch;
            base.append(length - base.size(), 'x');
            for (const std::string& suffix : suffixes) {
                const std::string name = sibling_name("dir/sub/" + base, suffix);
                ASSERT_EQ(name.rfind("dir/sub/", 0), 0u);
                const std::string sibling = name.substr(8);
                ASSERT_LE(sibling.size(), std::max<std::size_t>(length, kShortNameBudget)) << length;
                ASSERT_EQ(sibling.substr(sibling.size() - suffix.size()), suffix);
                const std::string stem = sibling.substr(0, sibling.size() - suffix.size());
                ASSERT_EQ(base.rfind(stem, 0), 0u);
                if (stem.size() < base.size()) {
                    // A UTF-8 continuation byte has 10 as its top bits; if the first byte dropped
                    // were one, the cut would split a character.
                    ASSERT_NE(static_cast<unsigned char>(base[stem.size()]) & 0xC0, 0x80) << "cut inside a character";
                    // One more character would have passed the bound. With four-byte characters, a
                    // bound of 255 and the 33-byte suffix, 222 bytes are free: 55 characters take
                    // 220, and a 56th would need 224.
                    ASSERT_GT(stem.size() + suffix.size() + ch.size(), std::max<std::size_t>(length, kShortNameBudget))
                        << "cut more than needed";
                }
            }
        }
    }
    EXPECT_EQ(sibling_name("index.bin", ".tmp-lock"), "index.bin.tmp-lock");
    EXPECT_EQ(sibling_name("/index.bin", ".tmp-lock"), "/index.bin.tmp-lock");
}

}  // namespace
}  // namespace trelk::persist_test
