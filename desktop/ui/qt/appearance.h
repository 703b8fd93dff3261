// The application-wide look the desktop program sets right after its application object exists:
// fonts from the program's resources, the window icon and the application style sheet.
#pragma once

class QApplication;

namespace qvsky::desktop {

// Never fails: a font or image that cannot be loaded leaves the toolkit's default in place.
void ApplyApplicationAppearance(QApplication& application);

}  // namespace qvsky::desktop
