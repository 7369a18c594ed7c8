# shellcheck shell=sh
# The check of crash states: STATES lists "name:disk" for each state's image.
# Each is checked as check_state says.
for entry in $STATES; do
  check_state "${entry%%:*}" "${entry#*:}" || exit 10
done
finish
