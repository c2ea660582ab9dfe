// The tray icon and its menu (GtkStatusIcon: a system tray icon by the
// XEmbed protocol, with separate left and right clicks and a tooltip).
// Everything here runs on the main thread.
#include "lib/app.h"
#include "lib/icon.h"

#include "backend/backend.h"

#include <gtk/gtk.h>

#include <string_view>

namespace lib {
namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

constexpr int TrayIconSize = 64;

// trayItems are the menu's four items by id; their texts may change, their
// ids never do. Kept for the life of the process, as is the icon.
struct trayItems {
  GtkWidget* toggle;
  GtkWidget* live;
  GtkWidget* show;
  GtkWidget* quit;
};

struct tray {
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  trayItems items{};
  void (*show)() = nullptr;
  void (*quit)() = nullptr;
};
tray* theTray = nullptr;

void onItem(GtkMenuItem*, gpointer data) {
  const std::string_view id = static_cast<const char*>(data);
  if (id == "toggle") {
    backend::PostInBackground("/api/v1/delay", R"({"action":"toggle","source":"hotkey"})");
  } else if (id == "live") {
    backend::PostInBackground("/api/v1/delay", R"({"action":"disable","source":"hotkey"})");
  } else if (id == "show") {
    theTray->show();
  } else if (id == "quit") {
    theTray->show();
    theTray->quit();
  }
}

// The right button (or the menu key) opens the menu.
void onPopupMenu(GtkStatusIcon* icon, guint button, guint time, gpointer) {
  gtk_menu_popup(GTK_MENU(theTray->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

// Only the release of a left click shows the window: a press, the other
// buttons and the double-click event do nothing.
gboolean onButtonRelease(GtkStatusIcon*, GdkEventButton* event, gpointer) {
  if (event->type == GDK_BUTTON_RELEASE && event->button == GDK_BUTTON_PRIMARY) theTray->show();
  return FALSE;
}

GtkWidget* addItem(GtkWidget* menu, const char* text, const char* id) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_signal_connect(item, "activate", G_CALLBACK(onItem), const_cast<char*>(id));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

GdkPixbuf* iconPixbuf() {
  auto* px = new std::vector<std::uint8_t>(IconRGBA(TrayIconSize));
  return gdk_pixbuf_new_from_data(
      px->data(), GDK_COLORSPACE_RGB, TRUE, 8, TrayIconSize, TrayIconSize, TrayIconSize * 4,
      [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, px);
}

}  // namespace

void MakeTray(void (*show)(), void (*quit)()) {
  auto* t = new tray;
  t->show = show;
  t->quit = quit;
  t->menu = gtk_menu_new();
  g_object_ref_sink(t->menu);
  t->items.toggle = addItem(t->menu, "Toggle delay", "toggle");
  t->items.live = addItem(t->menu, "Go live now", "live");
  gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), gtk_separator_menu_item_new());
  t->items.show = addItem(t->menu, "Open", "show");
  t->items.quit = addItem(t->menu, "Quit", "quit");
  gtk_widget_show_all(t->menu);

  GdkPixbuf* pb = iconPixbuf();
  t->icon = gtk_status_icon_new_from_pixbuf(pb);
  g_object_unref(pb);
  gtk_status_icon_set_name(t->icon, "main");
  gtk_status_icon_set_title(t->icon, std::string(ProductName).c_str());
  gtk_status_icon_set_tooltip_text(t->icon, std::string(ProductName).c_str());
  g_signal_connect(t->icon, "popup-menu", G_CALLBACK(onPopupMenu), nullptr);
  g_signal_connect(t->icon, "button-release-event", G_CALLBACK(onButtonRelease), nullptr);
  gtk_status_icon_set_visible(t->icon, TRUE);
  theTray = t;
}

std::optional<std::string> SetTrayTexts(const std::array<std::string, 4>& texts) {
  if (!theTray) return std::string("tray not ready");
  const trayItems& i = theTray->items;
  GtkWidget* items[] = {i.toggle, i.live, i.show, i.quit};
  for (std::size_t n = 0; n < texts.size(); ++n) gtk_menu_item_set_label(GTK_MENU_ITEM(items[n]), texts[n].c_str());
  return std::nullopt;
}

void SetTrayTooltip(const std::string& text) {
  if (theTray) gtk_status_icon_set_tooltip_text(theTray->icon, text.c_str());
}

bool TrayEmbedded() { return theTray && gtk_status_icon_is_embedded(theTray->icon); }

nlohmann::ordered_json TrayState() {
  if (!theTray) return nullptr;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  GList* children = gtk_container_get_children(GTK_CONTAINER(theTray->menu));
  for (GList* c = children; c; c = c->next) {
    auto* item = GTK_MENU_ITEM(c->data);
    items.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_menu_item_get_label(item));
  }
  g_list_free(children);
  gchar* tooltip = gtk_status_icon_get_tooltip_text(theTray->icon);
  nlohmann::ordered_json selected = nullptr;
  if (GtkWidget* item = gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(theTray->menu)))
    selected = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  nlohmann::ordered_json s = {{"embedded", gtk_status_icon_is_embedded(theTray->icon) == TRUE},
                              {"tooltip", tooltip ? tooltip : ""},
                              {"menuShown", gtk_widget_get_mapped(theTray->menu) == TRUE},
                              {"selected", std::move(selected)},
                              {"items", std::move(items)}};
  g_free(tooltip);
  return s;
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace lib
