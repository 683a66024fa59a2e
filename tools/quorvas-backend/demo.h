// The demo product of quorvas-backend --demo: three component archives and the component list
// that names them.
#pragma once

#include <filesystem>
#include <string>

namespace quorvas_backend {

// Writes into `files_dir` the archives "Application.7z" (type 1), "QuorvasBox.7z" (type 2) and
// "Image.7z" (type 3) and "client_update.json", the component list with their sizes, MD5s and
// URLs ("{base}/<name>.7z"). Each archive holds a "Setup.exe" (a copy of `fake_program`) with a
// sidecar script "Setup.exe.fake.json" that creates the component's installed files (in the install
// folder the installer recorded in the registry, "InstallPath" of the product key) and exits 0;
// the application archive also holds the files the install stage checks for. Files already there
// are replaced. Returns false with `error` on failure.
bool MakeDemoComponents(const std::filesystem::path& files_dir,
                        const std::filesystem::path& fake_program, std::string& error);

}  // namespace quorvas_backend
