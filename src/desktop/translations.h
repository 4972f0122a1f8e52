#pragma once
// The application's own strings, bundled in its resources: among them the sentence that tells the
// person what an engine error code means and what to do about it.

#include <memory>

#include <QTranslator>

namespace desktop {

// Installs the bundled English table into the application. Deleting the returned translator takes
// it out again; null when the table cannot be loaded (the keys themselves are shown then).
std::unique_ptr<QTranslator> installTranslations();

}  // namespace desktop
