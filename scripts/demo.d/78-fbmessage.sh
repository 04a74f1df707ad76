# demo: fbmessage draws a message box on a framebuffer; fbshot writes what the screen shows as a PNG
set -e
# A plain file stands for the screen: it answers no geometry request, so 720x576 at 32 bits.
head -c $((720 * 576 * 4)) /dev/zero > fb0.raw
export FRAMEBUFFER=$PWD/fb0.raw
"$VELA_BIN/fbmessage" "Update@Downloading software, please wait" -t
"$VELA_BIN/fbshot" fbmessage.png 2>/dev/null
mkdir -p "$VELA_BUILD/demo"
cp fbmessage.png "$VELA_BUILD/demo/fbmessage.png"
echo "the screen is in $VELA_BUILD/demo/fbmessage.png"
