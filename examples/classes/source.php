<?php
class Animal
{
    var $name = "nobody";

    function Animal($name)
    {
        $this->name = $name;
    }

    function describe()
    {
        return $this->name . " says " . $this->sound();
    }

    function sound()
    {
        return "...";
    }
}

class Dog extends Animal
{
    function sound()
    {
        return "Woof";
    }

    function describe()
    {
        return parent::describe() . "!";
    }
}

$pet = new Animal("Generic");
echo $pet->describe(), "\n";
$dog = new Dog("Rex");
echo $dog->describe(), "\n";
