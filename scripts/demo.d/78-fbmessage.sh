# demo: fbmessage draws a message box on the simulated /dev/fb0; fbshot writes the screen as a PNG
set -e
# The box's framebuffer: the simulated plain framebuffer of a machine in this folder (720x576 at
# 32 bits per pixel); its screen memory is the file hw/fb0/screen.
hwsim() { "$VELA_BIN/hwsim" --state "$PWD/hw" "$@"; }
hwsim init
hwsim show fb0 | sed -n 2p
hwsim -- "$VELA_BIN/fbmessage" "Update@Downloading software, please wait" -t
hwsim -- "$VELA_BIN/fbshot" fbmessage.png
mkdir -p "$VELA_BUILD/demo"
cp fbmessage.png "$VELA_BUILD/demo/fbmessage.png"
echo "the screen is in $VELA_BUILD/demo/fbmessage.png"
