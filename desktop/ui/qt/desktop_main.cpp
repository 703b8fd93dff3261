// QVSkyDesktop: the protection state, the tray and the block popups of the user's session.
#include "desktop/ui/qt/desktop_program.h"

int main(int argc, char* argv[]) { return qvsky::desktop::RunDesktopProgram(argc, argv); }
