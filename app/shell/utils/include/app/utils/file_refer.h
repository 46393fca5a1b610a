// Folders for the app's own files.
#pragma once

#include <string>

class FileRefer {
 public:
  // Logs "%@ is exists." when the path exists; otherwise creates it with the missing parents and
  // logs the error when that fails. True when the folder exists afterwards.
  static bool makedir(const std::string& path);
};
