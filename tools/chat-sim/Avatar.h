#pragma once

#include <gtk/gtk.h>

#include <string>

namespace chatsim {

// A round picture with the initial of a chat's name, coloured after the initial.
GtkWidget* newAvatar(int size);
void setAvatarName(GtkWidget* avatar, const std::string& name);

}  // namespace chatsim
