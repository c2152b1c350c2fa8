#!/bin/sh
# What a user would write instead of a spinning loop: wait with inotify for Commands.txt to
# be dropped (renamed) into the current directory, echo its first line as the controller
# does, and remove it. "Watches established." on standard error says that it is ready.
inotifywait -m -e moved_to --format '%f' . | while IFS= read -r name; do
  [ "$name" = Commands.txt ] || continue
  IFS= read -r line <Commands.txt
  printf "commandsLine='%s'\n" "$line"
  rm -f Commands.txt
done
