box.sh up --state box                     # a whole box; prints its console's address
box.sh key OK VOLUMEUP --state box        # keys pressed on its remote control
box.sh screen tv.png --state box          # its TV screen as a picture
box.sh status --state box | sed -n '/^processes:/,/^health:/p'
grep irremote box/logs/input.log          # what its browser received
box.sh down --state box
