// File systems made for a test: on a loop device, as tmpfs, as an overlay,
// or through FUSE, each unmounted and detached when it goes; and the
// shell steps the tests on them share.  Root alone can mount: as another
// user each says why it was not made.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "harness.h"

constexpr long long MIB = 1 << 20;
constexpr int NOBODY = 65534;

// Runs COMMAND through the shell, quietly; whether it succeeded.
bool shell(const std::string& command);
std::string quoted(const fs::path& path);

// How a file system is made: the program that makes it (none for tmpfs and
// the overlay), the command that does, with IMAGE for its file, and, for
// FUSE, the command that mounts it on DIR, from IMAGE or from DEVICE, a
// loop device over it.
struct Kind {
    const char* name;
    const char* maker;        // a program that must be installed, or ""
    const char* command;      // makes the file system in IMAGE
    const char* mounter = ""; // FUSE: mounts IMAGE or DEVICE on DIR
    const char* daemon = "";  // FUSE: the program that must be installed
};

extern const Kind EXT4, EXT2, EXT3, XFS, BTRFS, TMPFS, OVERLAY;
extern const Kind NTFS, NTFS_IGNORE_CASE, EXFAT, FAT32, FUSE_EXT4;

// A loop device over IMAGE, detached when it goes; path() is empty where
// none could be had.  With PARTITIONS, the kernel reads its partition table.
class Loop {
  public:
    explicit Loop(const fs::path& image, bool partitions = false);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    const std::string& path() const
    {
        return device_;
    }

  private:
    std::string device_;
};

// A file system of KIND and SIZE, mounted in the scratch root (outside
// every snapshot) at path().  An overlay's layers lie on an ext4 of their
// own, and path() is its merged folder.  why() says what kept it from
// being made.
class Mounted {
  public:
    Mounted(const Scratch& scratch, const Kind& kind, long long size = 384 * MIB);
    ~Mounted();
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

    bool ready() const
    {
        return why_.empty();
    }
    const std::string& why() const
    {
        return why_;
    }
    fs::path path() const
    {
        return merged_.empty() ? base_ : merged_;
    }
    // The overlay's layers and the file system under them.
    fs::path base() const
    {
        return base_;
    }
    // The file the file system is kept in, where it has one.
    fs::path image() const
    {
        return image_;
    }
    // The loop device over the image that a FUSE drive is mounted from,
    // where it is.
    std::string device() const
    {
        return loop_ ? loop_->path() : std::string();
    }

  private:
    fs::path base_;
    fs::path mount_;
    fs::path merged_;
    fs::path image_;
    std::unique_ptr<Loop> loop_;
    std::string why_;
};

// Unmounts PATH, where it is not empty, when it goes.
struct Unmount {
    fs::path path;
    ~Unmount();
};

// An overlay mounted at MERGED from OPTIONS, by a shell in FROM (so that
// relative layer names mean something), unmounted when it goes.
class Overlay {
  public:
    Overlay(const fs::path& merged, const std::string& options, const fs::path& from = "/");
    ~Overlay();
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;
    bool ready() const
    {
        return ready_;
    }

  private:
    fs::path merged_;
    bool ready_ = false;
};

// A FUSE daemon that shows the files of a plain folder as its own (a
// view): bindfs, mergerfs, fuse-overlayfs, sshfs to an sshd of the test's
// own on 127.0.0.1.  Its COMMAND mounts BACK on VIEW (fuse-overlayfs keeps
// what is written in UPPER and WORK, sshfs reaches BACK through PORT with
// the key KEY).
struct ViewKind {
    const char* name;
    const char* program; // that must be installed
    const char* command;
};

extern const ViewKind BINDFS, MERGERFS, FUSE_OVERLAYFS, SSHFS;

// An sshd of the test's own, for root, on a spare port of 127.0.0.1, with
// host and user keys made for it; stopped when it goes.
class Sshd {
  public:
    explicit Sshd(const fs::path& folder);
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;
    bool ready() const
    {
        return why_.empty();
    }
    const std::string& why() const
    {
        return why_;
    }
    int port() const
    {
        return port_;
    }
    fs::path key() const
    {
        return folder_ / "user_key";
    }

  private:
    fs::path folder_;
    int port_ = 0;
    int pid_ = -1;
    std::string why_;
};

// A folder back() in the scratch root, filled by FILL, and a view of it
// at path(), unmounted when it goes.  The view is mounted once back()
// holds its files: fuse-overlayfs takes its lower folder to stay as it
// was.
class View {
  public:
    View(const Scratch& scratch, const ViewKind& kind,
         const std::function<void(const fs::path&)>& fill);
    ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    bool ready() const
    {
        return why_.empty();
    }
    const std::string& why() const
    {
        return why_;
    }
    fs::path back() const
    {
        return back_;
    }
    fs::path path() const
    {
        return view_;
    }

  private:
    fs::path back_;
    fs::path view_;
    std::unique_ptr<Sshd> sshd_;
    bool mounted_ = false;
    std::string why_;
};

// The first COUNT bytes of the device or file at PATH.
std::string first_bytes(const std::string& path, std::size_t count);

// A second node at NAME for the device at DEVICE.
bool second_node(const std::string& device, const fs::path& name);

// The bytes of the file system at PATH that a user who is not root may
// use; 0 where it tells no size.
long long free_bytes(const fs::path& path);
// Whether the file system at PATH tells its size at all.
bool tells_size(const fs::path& path);

// A payload of LENGTH bytes that no old output's bytes can pass for.
std::string payload_of(long long length);

// Writes BYTES bytes of zeros into a new file at PATH, or as many as fit.
void fill(const fs::path& path, long long bytes);
// Leaves about WANTED bytes free at PATH and returns how many are.
long long fill_to(const fs::path& path, long long wanted);
