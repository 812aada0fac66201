# The Windows program's tray menu under Wine, which shows the icon in its own
# system-tray window on the Xvfb display: opened with a right click on the icon
# and worked with the keyboard, as a user could. Needs $tray (the X id of Wine's
# "Wine System Tray" window) and svc_fail. Source it from a test.

# menu_pick N: opens the menu with a right click on the icon and takes its N-th
# text item with the keyboard (separators are skipped), as a user could.
menu_pick() {
  menu_open
  local i keys=()
  for ((i = 0; i < $1; i++)); do keys+=(Down); done
  xdotool key "${keys[@]}" Return
}
# menu_shown: whether a menu is drawn below and right of the icon (the screen
# is black there otherwise; lower than where the tooltip shows).
menu_shown() {
  eval "$(xdotool getwindowgeometry --shell "$tray")"
  [ "$(convert x:root -crop "1x1+$((X + 50))+$((Y + 65))" -format '%[fx:round(255*r)]' info: 2>/dev/null)" != 0 ]
}
# menu_open: a right click on the icon once no menu is left open, then a wait
# until the menu is drawn.
menu_open() {
  local i
  for ((i = 0; i < 50; i++)); do menu_shown || break; sleep 0.1; done
  menu_shown && svc_fail "a menu is still open"
  xdotool mousemove --window "$tray" 10 10 click 3
  for ((i = 0; i < 150; i++)); do menu_shown && break; sleep 0.1; done
  menu_shown || svc_fail "a right click on the icon opens no menu"
  sleep 0.3  # the menu takes keys a moment after it is drawn: nothing on screen shows when
  eval "$(xdotool getmouselocation --shell)"
}
