/*
 * Loads the bundled English table from the resources and installs it; if either step fails, the
 * caller gets null.
 */
#include "src/desktop/translations.h"

#include <QCoreApplication>

namespace desktop {

std::unique_ptr<QTranslator> installTranslations() {
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QStringLiteral(":/i18n/tarn_en.qm"))) return nullptr;
  if (!QCoreApplication::installTranslator(translator.get())) return nullptr;
  return translator;
}

}  // namespace desktop
