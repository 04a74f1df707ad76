# The simulated box's /dev/fb0 (720x576, 32 bits a pixel; its memory is hw/fb0/screen)
export VELA_ROOT=$PWD/box
hwsim --state hw init
hwsim --state hw -- fbmessage "Update@Downloading software, please wait" -t   # title@text
hwsim --state hw -- fbshot message.png
hwsim --state hw -- fbmessage "text" -x 10 -y 20 -w 300 -h 40 -c white -b oxblue
hwsim --state hw -- fbmessage "anything"                                      # clears
hwsim --state hw -- fbmessage "text" -x 2> /dev/null || echo "exit status $?"   # -x lacks its value
