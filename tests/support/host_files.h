// Files and folders of host tests.
#ifndef TESTS_SUPPORT_HOST_FILES_H
#define TESTS_SUPPORT_HOST_FILES_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace host_test_support {

// Both throw std::runtime_error when the file cannot be read or written.
std::vector<uint8_t> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path,
                const std::vector<uint8_t>& bytes);

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes. Its name is the prefix, which may hold
// spaces, followed by six random characters.
class temporary_folder {
 public:
  explicit temporary_folder(const std::string& prefix = "loader-test.");
  ~temporary_folder();
  temporary_folder(const temporary_folder&) = delete;
  temporary_folder& operator=(const temporary_folder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace host_test_support

#endif
