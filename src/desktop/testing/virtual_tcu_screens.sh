#!/usr/bin/env bash
# Starts `tarn --virtual-tcu` on an X server of each screen size with a window manager, as a person
# without the controller would on a first start, and checks where its two windows go: both wholly
# on the screen; the TCU model's window off the main window's title bar, menu bar, decks and mixer
# (everything above its library browser), which it may cover only there; and clear of the browser
# too wherever the screen has room for that (room: the model fits beside or below the main window).
# Leaves a screenshot per size, tarn-virtual-tcu-<W>x<H>.png, in the output folder.
#
# usage: virtual_tcu_screens.sh TARN OUTPUT_DIR [WxH ...]
set -u

tarn=$1
out=$2
shift 2
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1366x768 1600x1000 1920x1080)
mkdir -p "$out"

work=$(mktemp -d)
pids=()
stop_all() {
  # The program first (it saves its settings and closes its sound device on SIGTERM), then the
  # window manager, then the server.
  local p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill -TERM "$p" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 2' INT TERM

failures=0
fail() {
  echo "FAIL [$size]: $*"
  failures=$((failures + 1))
}

# The client windows of the program's two top-level windows, one line each: "id width height x y"
# (x and y on the screen), main window first; from one listing of the screen's windows.
clients() {
  xwininfo -root -tree 2>/dev/null | awk '
    /"TARN": \("tarn"/ || /"TARN TCU": \("tarn"/ {
      title = ($0 ~ /"TARN TCU"/) ? 1 : 0
      for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+[+-]/) { split($i, g, /[x+]/); split($(i + 1), a, /\+/) }
      line[title] = $1 " " g[1] " " g[2] " " a[2] " " a[3]
    }
    END { if ((0 in line) && (1 in line)) { print line[0]; print line[1] } }'
}

# A client's frame, title bar and borders included, as "x y width height"; empty until the window
# manager has framed it.
frame_of() {
  local ext left right top bottom
  read -r id w h x y <<<"$1"
  ext=$(xprop -id "$id" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= *//p' | tr -d ' ')
  [ -n "$ext" ] || return 0
  IFS=, read -r left right top bottom <<<"$ext"
  echo "$((x - left)) $((y - top)) $((w + left + right)) $((h + top + bottom))"
}

# The first row, from $3 down, at which column $2 of screenshot $1 turns light for 12 rows or more:
# the top of the browser's playlist menu (right of its text) or of its filter field, below the dark
# decks and mixer.
light_from() {
  stream -map i -storage-type char -extract "1x$(($4 - $3))+$2+$3" "$1" - 2>/dev/null | od -An -tu1 -v |
    awk -v from="$3" '{ for (i = 1; i <= NF; i++) {
                          if ($i >= 225) { if (run++ == 0) start = n } else run = 0
                          n++
                          if (run >= 12) { print from + start; exit }
                        } }'
}

# Starts the window manager and waits until it has taken the screen (it names its check window on
# the root), at most 30 s, as a loaded machine can be slow to run it; then $wm is its process.
start_wm() {
  wm_starts=$((wm_starts + 1))
  HOME="$home" openbox --sm-disable >>"$work/openbox-$size.log" 2>&1 &
  wm=$!
  pids+=($wm)
  local until=$((SECONDS + 30)) check
  while [ $SECONDS -lt $until ]; do
    # The check window itself, not only the root's property: one left by a manager that ended
    # names a window that is gone.
    check=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | sed -n 's/.*window id # *//p')
    [ -n "$check" ] && xprop -id "$check" _NET_WM_NAME 2>/dev/null | grep -q = && return 0
    kill -0 "$wm" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# What the test uses, from Debian's openbox, x11-utils, imagemagick and xvfb.
for tool in Xvfb openbox xwininfo xprop import stream; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps installs it)"; exit 1; }
done

for size in "${sizes[@]}"; do
  W=${size%x*}
  H=${size#*x}
  home="$work/home-$size"
  mkdir -p "$home/Music" "$home/runtime"
  chmod 700 "$home/runtime"
  # No sound card: the controller's sound card, which the engine takes by its description, and the
  # default device play into nothing.
  cat >"$home/.asoundrc" <<'EOF'
pcm.tarndeck {
  type file
  slave.pcm null
  file "/dev/null"
  format raw
  hint { show on description "TARN USB Controller" }
}
pcm.!default { type null }
EOF

  # The server picks a display number of its own and writes it to the pipe. Servers that other
  # programs on the machine start at the same moment pick numbers too, and once in a CI run the
  # window manager could not open the display it was given; the server and the manager are then
  # started afresh, at most three times, and each such start is reported.
  started=""
  for attempt in 1 2 3; do
    exec {displayfd}>"$work/display-$size"
    Xvfb -displayfd "$displayfd" -screen 0 "${size}x24" -nolisten tcp \
      >"$work/xvfb-$size.log" 2>&1 &
    pids+=($!)
    exec {displayfd}>&-
    for _ in $(seq 100); do [ -s "$work/display-$size" ] && break; sleep 0.05; done
    if [ ! -s "$work/display-$size" ]; then
      why="the X server did not start"; log="$work/xvfb-$size.log"
    else
      export DISPLAY=":$(head -n 1 "$work/display-$size")"
      wm_starts=0
      start_wm && { started=1; break; }
      why="the window manager did not start on $DISPLAY"; log="$work/openbox-$size.log"
    fi
    echo "[$size] attempt $attempt: $why"; tail -n 20 "$log"; tail -n 20 "$work/xvfb-$size.log"
    stop_all
  done
  if [ -z "$started" ]; then
    fail "$why"; continue
  fi

  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/runtime" \
    QT_QPA_PLATFORM=xcb "$tarn" --virtual-tcu >"$work/tarn-$size.log" 2>&1 &
  pids+=($!)

  # Both windows framed, and their places settled (the model window is placed once both are framed,
  # which on a busy machine can take seconds; an AddressSanitizer build started beside other tests
  # on two cores once needed more than 20).
  main="" model="" last="" steady=0
  deadline=$((SECONDS + 60))
  while [ $SECONDS -lt $deadline ]; do
    sleep 0.1
    # A window manager that went away frames nothing: a new one takes on the windows already shown.
    if ! kill -0 "$wm" 2>/dev/null; then
      echo "[$size] the window manager ended; started again"
      tail -n 20 "$work/openbox-$size.log"
      [ $wm_starts -lt 3 ] && start_wm || break
    fi
    now=$(clients)
    if [ -n "$now" ] && [ "$now" = "$last" ]; then
      steady=$((steady + 1))
      if [ $steady -ge 10 ]; then
        main=$(frame_of "$(sed -n 1p <<<"$now")")
        model=$(frame_of "$(sed -n 2p <<<"$now")")
        [ -n "$main" ] && [ -n "$model" ] && break
      fi
    else
      steady=0
    fi
    last=$now
  done
  shot="$out/tarn-virtual-tcu-$size.png"
  # The model's LCD shows the decks once the driver has drawn them.
  sleep 1
  import -window root "$shot" 2>/dev/null || fail "no screenshot"
  # The places as the screenshot shows them.
  now=$(clients)
  if [ -n "$main" ] && [ -n "$now" ]; then
    main=$(frame_of "$(sed -n 1p <<<"$now")")
    model=$(frame_of "$(sed -n 2p <<<"$now")")
  fi
  if [ -z "$main" ] || [ -z "$model" ]; then
    fail "the windows did not settle (main: '$main', model: '$model')"
    echo "-- windows:"; xwininfo -root -tree 2>/dev/null | grep -i '"tarn' | head -n 10
    echo "-- window manager (started $wm_starts times, $(kill -0 "$wm" 2>/dev/null && echo running || echo ended)):"
    tail -n 20 "$work/openbox-$size.log"
    echo "-- tarn:"; tail -n 20 "$work/tarn-$size.log"
    stop_all
    continue
  fi
  read -r mx my mw mh <<<"$main"
  read -r tx ty tw th <<<"$model"
  echo "$size: main window frame ${mw}x${mh}+${mx}+${my}, model window frame ${tw}x${th}+${tx}+${ty}"

  for w in "main $mx $my $mw $mh" "model $tx $ty $tw $th"; do
    read -r name x y w h <<<"$w"
    if [ "$x" -lt 0 ] || [ "$y" -lt 0 ] || [ $((x + w)) -gt "$W" ] || [ $((y + h)) -gt "$H" ]; then
      fail "the $name window ${w}x${h}+${x}+${y} is not wholly on the ${W}x${H} screen"
    fi
  done

  # The main window's title bar shows its right end, with its buttons.
  if [ "$tx" -lt $((mx + mw)) ] && [ $((tx + tw)) -gt $((mx + mw - 160)) ] && [ "$ty" -le "$my" ] &&
    [ $((ty + th)) -gt "$my" ]; then
    fail "the model window ${tw}x${th}+${tx}+${ty} covers the main window's title bar buttons"
  fi

  # The browser's top, found in the screenshot beside the model window: its playlist menu at the
  # left, else its filter field at the right.
  column=$((mx + 200))
  if [ "$column" -ge "$tx" ] && [ "$column" -lt $((tx + tw)) ]; then column=$((mx + mw - 100)); fi
  libtop=""
  if [ "$column" -lt "$tx" ] || [ "$column" -ge $((tx + tw)) ]; then
    # A busy machine can take a while to paint the window: shot again until the browser shows.
    for _ in $(seq 20); do
      libtop=$(light_from "$shot" "$column" $((my + 60)) $((my + mh)))
      [ -n "$libtop" ] && break
      sleep 0.5
      import -window root "$shot" 2>/dev/null || break
    done
  fi
  if [ -z "$libtop" ]; then
    fail "no library browser found in the main window"
  else
    room=0
    if [ $((mw + tw)) -le "$W" ] || [ $((mh + th)) -le "$H" ]; then room=1; fi
    echo "$size: library browser from y=$libtop; room to leave it free: $room"
    overlapsX=$([ "$tx" -lt $((mx + mw)) ] && [ $((tx + tw)) -gt "$mx" ] && echo 1 || echo 0)
    if [ "$overlapsX" = 1 ] && [ "$ty" -lt "$libtop" ] && [ $((ty + th)) -gt "$my" ]; then
      fail "the model window ${tw}x${th}+${tx}+${ty} covers the main window's decks, mixer or menu bar (above y=$libtop)"
    fi
    if [ $room = 1 ] && [ "$overlapsX" = 1 ] && [ $((ty + th)) -gt "$libtop" ] && [ "$ty" -lt $((my + mh)) ]; then
      fail "the model window ${tw}x${th}+${tx}+${ty} covers the library browser (from y=$libtop)"
    fi
  fi
  stop_all
done

echo "screenshots in $out"
if [ $failures -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "${#sizes[@]} passed, 0 failed"
