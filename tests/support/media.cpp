/*
 * Makes test media with shell commands, keeps the results on disk, and hashes files or buffers.
 * ensure_media turns a file name into an ffmpeg command and passes it to ensure_file, which runs
 * it through run_command only when the file is missing. Output is written under a temporary name
 * and renamed when complete, so a file under its final name is a finished one.
 */
#include "support/media.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_paths.h"

namespace testsupport {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty string matches at every position.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// High half of the byte first: 0xa3 gives 10, then 3, so "a3".
std::string hex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}

}  // namespace

std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The output was read to its end first; a child blocked on a full pipe would never exit, and
  // pclose waits for that exit.
  int rc = pclose(p);
  // An ordinary exit gives its code, 0 to 255; a child ended by a signal gives -1.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string ensure_file(const std::string& name, const std::string& command_template) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(test_data_dir()) / "media";
  fs::create_directories(dir);
  fs::path out = dir / name;
  // Needs no lock, because the rename below makes the name appear only once the content is whole.
  if (fs::exists(out)) return out.string();

  // One maker at a time across processes; the others find the file when they get the lock.
  fs::path lock_path = dir / (name + ".lock");
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::flock(fd, LOCK_EX);
  std::string result;
  if (fs::exists(out)) {
    result = out.string();
  } else {
    // In the same directory as the target, so the rename stays within one filesystem and replaces
    // the name in one step. The pid keeps processes off each other's temporary files.
    fs::path tmp = dir / (".tmp-" + std::to_string(getpid()) + "-" + name);
    std::error_code ec;
    std::string cmd = replace_all(command_template, "{out}", std::string("'").append(tmp.string()).append("'"));
    int status = 0;
    std::string text = run_command(cmd + " 2>&1", &status);
    // A command can exit with 0 and still make nothing, hence the second test.
    if (status == 0 && fs::exists(tmp)) fs::rename(tmp, out, ec);
    if (status != 0 || ec || !fs::exists(out)) {
      // A folder's command may fail half way: what it made goes, and the test hears why.
      ADD_FAILURE() << "making " << name << " failed (" << status << (ec ? ", " + ec.message() : "") << "): " << cmd
                    << "\n" << text;
      fs::remove_all(tmp, ec);
    } else {
      result = out.string();
    }
  }
  if (fd >= 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  return result;
}

// An extension not in the list leaves `fmt` empty; ffmpeg then goes by a -f in `ffmpeg_args` or by
// the ending of the output name.
std::string ensure_media(const std::string& name, const std::string& ffmpeg_args) {
  std::string ext = std::filesystem::path(name).extension().string();
  std::string fmt;
  // The temporary name hides the extension, so name the container explicitly.
  if (ext == ".mp4") fmt = "-f mp4";
  else if (ext == ".flv") fmt = "-f flv";
  else if (ext == ".ts") fmt = "-f mpegts";
  else if (ext == ".mov") fmt = "-f mov";
  else if (ext == ".mkv") fmt = "-f matroska";
  else if (ext == ".wav") fmt = "-f wav";
  else if (ext == ".flac") fmt = "-f flac";
  else if (ext == ".png") fmt = "-f image2 -c:v png";
  else if (ext == ".yuv" || ext == ".nv12" || ext == ".raw") fmt = "-f rawvideo";
  else if (ext == ".aac") fmt = "-f adts";
  return ensure_file(name, "ffmpeg -nostdin -y -hide_banner -loglevel error " + ffmpeg_args + " " +
                               fmt + " {out}");
}

std::string sha256_hex(const void* data, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string sha256_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  // The last read usually comes up short and sets the fail state, yet gcount still tells how many
  // bytes arrived. A file of 2.5 MiB is hashed as 1, 1 and 0.5 MiB; one of exactly 1 MiB ends with
  // a read of 0 bytes, which is skipped.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return hex(md, len);
}

}  // namespace testsupport
