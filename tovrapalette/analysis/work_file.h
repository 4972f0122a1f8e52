#pragma once
// The analysers' scratch files: fixed names inside the process's private temporary folder,
// created afresh (never following a link, never reusing what is there) and removed by name.

#include <cstdio>
#include <string>

namespace OrvaneSDK {

// Full path of `name` inside the private temporary folder; empty when the folder is unavailable.
std::string WorkFilePath(const char* name);
// Creates the file new for reading and writing ("w+b"); null on failure.
FILE* CreateWorkFile(const char* name);
// Opens an existing scratch file for reading; null on failure.
FILE* OpenWorkFile(const char* name);
void RemoveWorkFile(const char* name);

}  // namespace OrvaneSDK
