<?php
echo "Hello with the diagnostic comment\n";
