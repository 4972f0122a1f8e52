#include "src/desktop/bold_text_field.h"
