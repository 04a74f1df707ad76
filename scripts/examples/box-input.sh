box.sh up --state box > /dev/null
box.sh type 'Hi there!' --state box                  # RC-MM keyboard frames
box.sh type 'Hi there!' --protocol 4ppm --state box  # 4PPM key codes with their modifiers
grep -c 'char=' box/logs/input.log                   # a press line a character
box.sh point 40 -25 --state box                      # 40 to the right, 25 down
box.sh click --protocol 4ppm --state box
box.sh key BLUE RIGHT OK BLUE --state box > /dev/null
grep '^pointer' box/logs/input.log                   # what the browser asked ptrsim
box.sh down --state box > /dev/null
