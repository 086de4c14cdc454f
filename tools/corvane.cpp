// The application: one window with the chats, the chat, its inspector, the menus and the settings.
#include "ui/shell/CorvaneMain.hpp"

int main(int argc, char** argv) { return corvane::corvaneMain(argc, argv); }
