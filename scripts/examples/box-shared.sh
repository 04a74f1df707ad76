box.sh up --state a | head -n 1
box.sh up --state b --headend a | head -n 1
box.sh status --state b | grep '^head-end'
box.sh key OK --state b
box.sh down --state b
box.sh down --state a
